#include "gateway/bot_lifecycle.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "gateway/discord_bot.h"
#include "gateway/email_bot.h"
#include "gateway/signal_bot.h"
#include "gateway/slack_bot.h"
#include "gateway/telegram_bot.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/task.h"
#include "signal/signal_daemon.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
constexpr long kPlatformConnectTimeoutMs = 15'000;

using BotTask = std::function<void(const AppCoreRef&, std::string credential, Cancel, std::uint64_t generation)>;

// The credential a platform's task is handed, or the sentence of the first unmet precondition.
std::expected<std::string, std::string> bot_credential(AppCore& core, std::string_view platform) {
  if (platform == "telegram" || platform == "discord") {
    auto token = bot_token_get(platform);
    if (!token) return std::unexpected("Add the bot token first");
    return std::move(*token);
  }
  if (platform == "slack") {
    auto bot = secret_store_get("slack-bot-token");
    if (!secret_store_has("slack-app-token") || !bot) return std::unexpected("Add both Slack tokens first");
    return std::move(*bot);
  }
  if (platform == "email") {
    auto password = secret_store_get("email-password");
    if (!password) return std::unexpected("Sign in to your mailbox first");
    return std::move(*password);
  }
  // Signal: the settings' linked account, once signal-cli is installed.
  auto config = config_load(*core.db);
  if (!config) return std::unexpected(config.error().message);
  if (!signal_cli_locate(core.data_dir)) return std::unexpected("Install Signal support first");
  if (!config->signal.account) return std::unexpected("Link your Signal account first");
  return std::move(*config->signal.account);
}

// The task body of each platform whose bot is part of this build; the others answer a sentence.
std::expected<BotTask, std::string> bot_task_for(std::string_view platform) {
  if (platform == "telegram") return BotTask(telegram_bot_run);
  if (platform == "discord") return BotTask(discord_bot_run);
  if (platform == "slack") return BotTask(slack_bot_run);
  if (platform == "signal") return BotTask(signal_bot_run);
  if (platform == "email") return BotTask(email_bot_run);
  return std::unexpected(fmt::format("{} bots are not available in this version yet", platform_label(platform)));
}

GatewayStatus stopped_status(std::string_view platform) { return GatewayStatus{std::string(platform), false, {}, {}}; }
}  // namespace

bool platform_known(std::string_view name) {
  for (std::string_view platform : kBotPlatforms)
    if (platform == name) return true;
  return false;
}

Result<void> platform_validate(std::string_view name) {
  if (!platform_known(name)) return fail("VALIDATION_ERROR", "Unknown platform", 400);
  return {};
}

std::string_view platform_label(std::string_view platform) {
  if (platform == "telegram") return "Telegram";
  if (platform == "discord") return "Discord";
  if (platform == "slack") return "Slack";
  if (platform == "email") return "Email";
  if (platform == "signal") return "Signal";
  return "Bot";
}

std::optional<std::string> bot_token_get(std::string_view platform) {
  return secret_store_get(fmt::format("{}-bot-token", platform));
}

BotConfig* bot_config_for_platform(AppConfig& config, std::string_view platform) {
  if (platform == "telegram") return &config.telegram;
  if (platform == "discord") return &config.discord;
  if (platform == "slack") return &config.slack;
  if (platform == "signal") return &config.signal;
  if (platform == "email") return &config.email;
  return nullptr;
}

const BotConfig* bot_config_for_platform(const AppConfig& config, std::string_view platform) {
  return bot_config_for_platform(const_cast<AppConfig&>(config), platform);
}

Result<void> bot_enabled_set(AppCore& core, std::string_view platform, bool enabled) {
  AppConfig config = TRY(config_load(*core.db));
  if (BotConfig* bot = bot_config_for_platform(config, platform)) bot->enabled = enabled;
  return config_save(*core.db, config);
}

Result<std::string> telegram_token_get() {
  auto token = secret_store_get("telegram-bot-token");
  if (!token) return fail("GATEWAY_SEND_FAILED", "Telegram bot token is not set", 400);
  return std::move(*token);
}

Result<HttpClient> telegram_http_client() {
  return http_client_kept("telegram", HttpClientConfig{.connect_timeout_ms = kPlatformConnectTimeoutMs});
}

Result<HttpClient> discord_http_client() {
  return http_client_kept("discord", HttpClientConfig{.connect_timeout_ms = kPlatformConnectTimeoutMs});
}

Result<void> gateway_start(const AppCoreRef& core, std::string_view platform) {
  if (!platform_known(platform))
    return fail("BOT_START_FAILED", fmt::format("Unknown platform {}", platform), 400);
  auto credential = bot_credential(*core, platform);
  if (!credential) return fail("BOT_START_FAILED", credential.error(), 400);
  auto task = bot_task_for(platform);
  if (!task) return fail("BOT_START_FAILED", task.error(), 400);

  // Bots end with the application: their tokens are children of the background token.
  const Cancel cancel = core->background.child();
  std::uint64_t generation = 0;
  std::optional<Cancel> replaced;
  {
    auto state = TRY(core->gateway.lock());
    generation = ++state->next_generation;
    auto& slot = state->bots[std::string(platform)];
    if (slot.generation != 0) replaced = slot.cancel;
    slot = RunningBot{generation, cancel};
  }
  if (replaced) replaced->cancel();
  auto spawned = task_spawn(fmt::format("bot-{}", platform),
                            [core, platform = std::string(platform), body = std::move(*task),
                             credential = std::move(*credential), cancel, generation]() mutable {
                              body(core, std::move(credential), cancel, generation);
                            });
  if (!spawned) {
    bot_registry_remove_if_current(*core, platform, generation);
    return std::unexpected(std::move(spawned).error());
  }
  return {};
}

void gateway_stop(AppCore& core, std::string_view platform) {
  std::optional<Cancel> removed;
  if (auto state = core.gateway.lock()) {
    if (auto it = (*state)->bots.find(std::string(platform)); it != (*state)->bots.end()) {
      removed = it->second.cancel;
      (*state)->bots.erase(it);
    }
  }
  if (removed) removed->cancel();
  gateway_status_set(core, stopped_status(platform));
}

void bot_registry_remove_if_current(AppCore& core, std::string_view platform, std::uint64_t generation) {
  auto state = core.gateway.lock();
  if (!state) return;
  auto it = (*state)->bots.find(std::string(platform));
  if (it != (*state)->bots.end() && it->second.generation == generation) (*state)->bots.erase(it);
}

bool bot_registry_is_current(AppCore& core, std::string_view platform, std::uint64_t generation) {
  auto state = core.gateway.lock();
  if (!state) return false;
  auto it = (*state)->bots.find(std::string(platform));
  return it != (*state)->bots.end() && it->second.generation == generation;
}

void gateway_status_set(AppCore& core, const GatewayStatus& status) {
  if (auto state = core.gateway.lock()) (*state)->statuses[status.platform] = status;
  core.emit("gateway-status", json_sorted(gateway_status_serialize(status)));
}

std::array<GatewayStatus, 5> gateway_status_list(AppCore& core) {
  std::array<GatewayStatus, 5> out;
  auto state = core.gateway.lock();
  for (std::size_t i = 0; i < kBotPlatforms.size(); ++i) {
    out[i] = stopped_status(kBotPlatforms[i]);
    if (!state) continue;
    if (auto it = (*state)->statuses.find(std::string(kBotPlatforms[i])); it != (*state)->statuses.end())
      out[i] = it->second;
  }
  return out;
}

OrderedJson gateway_status_serialize(const GatewayStatus& status) {
  return OrderedJson{{"platform", status.platform},
                     {"running", status.running},
                     {"username", nullable_json(status.username)},
                     {"error", nullable_json(status.error)}};
}

std::string pairing_code_format(std::uint32_t random) { return fmt::format("{:06}", random % 1'000'000); }

Result<PairingCode> pairing_code_new(AppCore& core, std::string_view platform) {
  auto state = TRY(core.gateway.lock());
  std::array<std::uint8_t, 4> bytes{};
  TRY(random_fill(bytes));
  const std::uint32_t random = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                               static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  PairingCode code{pairing_code_format(random), now_ms() + kPairingCodeLifetimeMs};
  state->pairing[std::string(platform)] = PendingPairing{code.code, code.expires_at, 0};
  return code;
}

Result<void> bot_start_async(const AppCoreRef& core, std::string_view platform) {
  TRY(platform_validate(platform));
  TRY(cloud_bot_check(*core, platform));
  TRY(gateway_start(core, platform));
  return bot_enabled_set(*core, platform, true);
}

void gateway_start_enabled(const AppCoreRef& core) {
  auto config = config_load(*core->db);
  if (!config) return;
  for (std::string_view platform : kBotPlatforms) {
    const BotConfig* bot = bot_config_for_platform(*config, platform);
    if (!bot || !bot->enabled) continue;
    if (!cloud_bot_check(*core, platform)) continue;
    (void)gateway_start(core, platform);
  }
}

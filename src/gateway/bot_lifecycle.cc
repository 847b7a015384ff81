/*
 * Starts, replaces and stops one bot task per chat platform and keeps what is known about each in
 * the shared state behind core.gateway. A start checks the credential, enters a cancel token under
 * a new generation number, then spawns the adapter's run function with both. That number lets a
 * task tell whether the entry is still its own, so one that has been replaced cannot remove its
 * successor. Statuses and pending pairing codes live in the same locked state, while the enabled
 * flag lives in the saved settings.
 */
#include "gateway/bot_lifecycle.h"

#include <array>

#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "gateway/bot_adapter.h"
#include "gateway/gateway_outbox.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/task.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
GatewayStatus stopped_status(std::string_view platform) { return GatewayStatus{std::string(platform), false, {}, {}}; }
}  // namespace

bool platform_known(std::string_view name) { return bot_adapter_find(name) != nullptr; }

Result<void> platform_validate(std::string_view name) {
  if (!platform_known(name)) return fail("VALIDATION_ERROR", "Unknown platform", 400);
  return {};
}

std::string_view platform_label(std::string_view platform) {
  const BotAdapter* adapter = bot_adapter_find(platform);
  return adapter ? adapter->label : "Bot";
}

std::optional<std::string> bot_token_get(std::string_view platform) {
  return secret_store_get(fmt::format("{}-bot-token", platform));
}

// The result points into the config passed in, so it is valid only as long as that object.
BotConfig* bot_config_for_platform(AppConfig& config, std::string_view platform) {
  const BotAdapter* adapter = bot_adapter_find(platform);
  return adapter ? &(config.*(adapter->config)) : nullptr;
}

// The cast only shares the lookup above, which takes a member's address and writes nothing.
const BotConfig* bot_config_for_platform(const AppConfig& config, std::string_view platform) {
  return bot_config_for_platform(const_cast<AppConfig&>(config), platform);
}

// For an unknown platform the settings are saved back unchanged and the call still succeeds.
Result<void> bot_enabled_set(AppCore& core, std::string_view platform, bool enabled) {
  AppConfig config = TRY(config_load(*core.db));
  if (BotConfig* bot = bot_config_for_platform(config, platform)) bot->enabled = enabled;
  return config_save(*core.db, config);
}

Result<void> gateway_start(const AppCoreRef& core, std::string_view platform) {
  const BotAdapter* adapter = bot_adapter_find(platform);
  if (!adapter) return fail("BOT_START_FAILED", fmt::format("Unknown platform {}", platform), 400);
  auto credential = adapter->credential(*core);
  if (!credential) return fail("BOT_START_FAILED", credential.error(), 400);

  // Bots end with the application: their tokens are children of the background token.
  const Cancel cancel = core->background.child();
  std::uint64_t generation = 0;
  std::optional<Cancel> replaced;
  {
    // The entry is made before the task is spawned, so the task finds its generation registered
    // from its first step.
    auto state = TRY(core->gateway.lock());
    generation = ++state->next_generation;
    auto& slot = state->bots[std::string(platform)];
    // The map makes a blank entry for a platform that had none. Its generation is 0, which tells
    // it from a running bot whose token must fire.
    if (slot.generation != 0) replaced = slot.cancel;
    slot = RunningBot{generation, cancel};
  }
  // Fired only after the lock is released, so nothing it sets off runs while the registry is held.
  if (replaced) replaced->cancel();
  auto spawned = task_spawn(fmt::format("bot-{}", platform),
                            [core, run = adapter->run, credential = std::move(*credential), cancel,
                             generation]() mutable { run(core, std::move(credential), cancel, generation); });
  if (!spawned) {
    // Compared by generation, since another start may have taken the slot in the meantime.
    bot_registry_remove_if_current(*core, platform, generation);
    return std::unexpected(std::move(spawned).error());
  }
  // Replies that waited for the credential (one removed and saved again) go out now.
  gateway_outbox_wake(platform);
  return {};
}

// The token is copied out before the entry is erased, then fired outside the lock.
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

// If generation 4 was replaced by 5, the last step of task 4 finds 5 in the entry and leaves it
// alone.
void bot_registry_remove_if_current(AppCore& core, std::string_view platform, std::uint64_t generation) {
  auto state = core.gateway.lock();
  if (!state) return;
  auto it = (*state)->bots.find(std::string(platform));
  if (it != (*state)->bots.end() && it->second.generation == generation) (*state)->bots.erase(it);
}

// A lock that cannot be taken counts as not current.
bool bot_registry_is_current(AppCore& core, std::string_view platform, std::uint64_t generation) {
  auto state = core.gateway.lock();
  if (!state) return false;
  auto it = (*state)->bots.find(std::string(platform));
  return it != (*state)->bots.end() && it->second.generation == generation;
}

void gateway_status_set(AppCore& core, const GatewayStatus& status) {
  // The lock lasts only for this statement. If it fails, the status is not stored but the event
  // still goes out.
  if (auto state = core.gateway.lock()) (*state)->statuses[status.platform] = status;
  // The fields go in the order `bot_status` lists them, so that the event and the list read alike.
  core.emit("gateway-status", gateway_status_serialize(status));
}

std::vector<GatewayStatus> gateway_status_list(AppCore& core) {
  std::vector<GatewayStatus> out;
  auto state = core.gateway.lock();
  for (const BotAdapter* adapter : bot_adapters()) {
    // Starts as stopped and is overwritten by a stored status; without the lock, every platform
    // stays stopped.
    GatewayStatus& status = out.emplace_back(stopped_status(adapter->name));
    if (!state) continue;
    if (auto it = (*state)->statuses.find(std::string(adapter->name)); it != (*state)->statuses.end())
      status = it->second;
  }
  return out;
}

OrderedJson gateway_status_serialize(const GatewayStatus& status) {
  return OrderedJson{{"platform", status.platform},
                     {"running", status.running},
                     {"username", nullable_json(status.username)},
                     {"error", nullable_json(status.error)}};
}

// The remainder keeps the last six decimal digits: 1000042 gives "000042".
std::string pairing_code_format(std::uint32_t random) { return fmt::format("{:06}", random % 1'000'000); }

// If the lock or the random source fails, the pending code stays as it was.
Result<PairingCode> pairing_code_new(AppCore& core, std::string_view platform) {
  auto state = TRY(core.gateway.lock());
  std::array<std::uint8_t, 4> bytes{};
  TRY(random_fill(bytes));
  // The first byte is the lowest: 1, 2, 0, 0 gives 1 + 2 * 256 = 513, so the code is "000513".
  // Each byte is widened before its shift to keep the arithmetic unsigned.
  const std::uint32_t random = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                               static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  PairingCode code{pairing_code_format(random), now_ms() + kPairingCodeLifetimeMs};
  state->pairing[std::string(platform)] = PendingPairing{code.code, code.expires_at, 0};
  return code;
}

// The flag is written last, so a refused check or a failed start leaves the saved setting
// untouched.
Result<void> bot_start_async(const AppCoreRef& core, std::string_view platform) {
  TRY(platform_validate(platform));
  TRY(cloud_bot_check(*core, platform));
  TRY(gateway_start(core, platform));
  return bot_enabled_set(*core, platform, true);
}

// Settings that cannot be loaded start no bot at all.
void gateway_start_enabled(const AppCoreRef& core) {
  auto config = config_load(*core->db);
  if (!config) return;
  for (const BotAdapter* adapter : bot_adapters()) {
    const std::string_view platform = adapter->name;
    if (!((*config).*(adapter->config)).enabled) continue;
    // A refused platform is skipped with its enabled flag left on, so the next start-up tries it
    // again.
    if (!cloud_bot_check(*core, platform)) continue;
    (void)gateway_start(core, platform);
  }
}

// The bots' lifecycle: which platforms exist, starting, replacing and stopping a platform's bot task,
// the statuses the bots publish ("gateway-status"), pairing codes, and the bot settings. The commands,
// the start-up task and the cloud moves reach the bots only through these operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "platform/json.h"
#include "platform/result.h"
#include "storage/app_config.h"

inline constexpr std::int64_t kPairingCodeLifetimeMs = 600'000;

// True for exactly the lower-case names of the platforms in the table of adapters.
bool platform_known(std::string_view name);
// "VALIDATION_ERROR" 400 "Unknown platform" for any other name (no trimming, no case folding).
[[nodiscard]] Result<void> platform_validate(std::string_view name);
// The platform's label in texts for people ("Telegram"); "Bot" for any other name.
std::string_view platform_label(std::string_view platform);

// The stored "{platform}-bot-token".
std::optional<std::string> bot_token_get(std::string_view platform);
// The BotConfig of a platform in the settings; none for any other name.
BotConfig* bot_config_for_platform(AppConfig& config, std::string_view platform);
const BotConfig* bot_config_for_platform(const AppConfig& config, std::string_view platform);
// Loads the settings, sets the platform's `enabled`, saves the whole document.
[[nodiscard]] Result<void> bot_enabled_set(AppCore& core, std::string_view platform, bool enabled);


// Checks the platform's preconditions, registers a new task under the next generation (firing the token
// of a task it replaces) and spawns it; does not wait for it and publishes nothing. A failure is
// "BOT_START_FAILED" 400 with a sentence ("Add the bot token first", ...); nothing is registered then.
[[nodiscard]] Result<void> gateway_start(const AppCoreRef& core, std::string_view platform);
// Unregisters and cancels the platform's task, if any, and always publishes it as stopped.
void gateway_stop(AppCore& core, std::string_view platform);
// A task's last step: removes the platform's entry only when it still carries this generation.
void bot_registry_remove_if_current(AppCore& core, std::string_view platform, std::uint64_t generation);
// Whether a task of that generation is still the registered one (a replaced task stops publishing).
bool bot_registry_is_current(AppCore& core, std::string_view platform, std::uint64_t generation);

// Stores the status and sends "gateway-status" with it (after the lock is released).
void gateway_status_set(AppCore& core, const GatewayStatus& status);
// Every platform's status in the table's order; a platform that never published reads as stopped.
std::vector<GatewayStatus> gateway_status_list(AppCore& core);
OrderedJson gateway_status_serialize(const GatewayStatus& status);

struct PairingCode {
  std::string code;
  std::int64_t expires_at = 0;
};
// A fresh six-digit code from the system's random source, valid ten minutes, replacing any pending one.
[[nodiscard]] Result<PairingCode> pairing_code_new(AppCore& core, std::string_view platform);
// Six digits with leading zeros of a 32-bit random number.
std::string pairing_code_format(std::uint32_t random);

// The body of bot_start: the platform check, the cloud check, the start, then `enabled` set.
[[nodiscard]] Result<void> bot_start_async(const AppCoreRef& core, std::string_view platform);

// The start-up step: every enabled platform, in order, that the cloud check lets run on this computer.
// Every failure is dropped.
void gateway_start_enabled(const AppCoreRef& core);

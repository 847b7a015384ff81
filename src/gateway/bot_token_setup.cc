/*
 * Takes a pasted bot token through name check, trimming, online check and storage in that order,
 * stopping at the first failure.
 */
#include "gateway/bot_token_setup.h"

#include <fmt/format.h>

#include "gateway/bot_adapter.h"
#include "gateway/bot_lifecycle.h"
#include "platform/text.h"
#include "storage/secret_store.h"

std::unexpected<CommandError> token_check_failure(const CommandError& error) {
  if (error.code == "NETWORK_ERROR" || error.code == "TIMEOUT") return fail("NETWORK_ERROR", error.message, 503);
  return fail("INVALID_BOT_TOKEN", error.message, 400);
}

Result<std::string> bot_set_token_async(std::string_view platform, std::string_view token) {
  TRY(platform_validate(platform));
  const std::string_view trimmed = trim(token);
  if (trimmed.empty() || trimmed.size() > kBotTokenMaxBytes) return fail("VALIDATION_ERROR", "Paste the bot token", 400);

  // The result is used without a null check, so platform_validate must already have turned away
  // names that have no adapter.
  const BotAdapter* adapter = bot_adapter_find(platform);
  if (!adapter->token_check) return fail("VALIDATION_ERROR", "This platform is set up differently", 400);
  // Runs before the store is touched, so a refused token leaves the saved one in place.
  auto username = adapter->token_check(trimmed);
  if (!username) return token_check_failure(username.error());
  if (!secret_store_set(fmt::format("{}-bot-token", platform), trimmed))
    return fail("KEYCHAIN_UNAVAILABLE", "Could not save to the system credential store", 500);
  return std::move(*username);
}

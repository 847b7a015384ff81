/*
 * Handles the interface's bot commands: each one reads its arguments, passes the work to the
 * gateway or the store, and turns the result or the error into an Outcome. TRY leaves a handler at
 * the first argument it cannot read, before anything is changed. Commands that store credentials
 * wake the platform's outbox once that has succeeded. Commands that take a bot out of service stop
 * it before they touch its secrets or its enabled setting.
 */
#include "desktop/bot_commands.h"

#include <fmt/format.h>

#include "desktop/commands.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/bot_token_setup.h"
#include "gateway/slack_api.h"
#include "gateway/email_account.h"
#include "gateway/gateway_outbox.h"
#include "storage/gateway_store.h"
#include "storage/schedules_store.h"
#include "storage/secret_store.h"

namespace {
// The secrets a platform's bot reads; Signal keeps its link in signal-cli's own folder instead.
std::vector<std::string> platform_secrets(std::string_view platform) {
  if (platform == "slack") return {"slack-bot-token", "slack-app-token"};
  if (platform == "email") return {"email-password"};
  if (platform == "signal") return {};
  // This builds a name from whatever text arrives, "x" giving "x-bot-token", so the caller must
  // validate the platform first.
  return {fmt::format("{}-bot-token", platform)};
}
}  // namespace

Outcome cmd_bot_status(const Args& args) {
  AppCoreRef core = TRY(args.core());
  OrderedJson list = OrderedJson::array();
  for (const GatewayStatus& status : gateway_status_list(*core)) list.push_back(gateway_status_serialize(status));
  return list;
}

Outcome cmd_bot_set_token(const Args& args) {
  const std::string platform = TRY(args.required<std::string>("platform"));
  const std::string token = TRY(args.required<std::string>("token"));
  // On failure the handler returns before the wake, so the outbox is not stirred for a token that
  // was refused.
  auto username = bot_set_token_async(platform, token);
  if (!username) return error_outcome(std::move(username).error());
  gateway_outbox_wake(platform);  // replies that waited for the token go out now
  return OrderedJson(*username);
}

// Slack has a command of its own because its two tokens are checked and stored in one call.
Outcome cmd_slack_set_tokens(const Args& args) {
  const std::string bot_token = TRY(args.required<std::string>("botToken"));
  const std::string app_token = TRY(args.required<std::string>("appToken"));
  auto label = slack_set_tokens_async(bot_token, app_token);
  if (!label) return error_outcome(std::move(label).error());
  gateway_outbox_wake("slack");
  return OrderedJson(*label);
}

Outcome cmd_bot_clear_token(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string platform = TRY(args.required<std::string>("platform"));
  if (auto valid = platform_validate(platform); !valid) return error_outcome(std::move(valid).error());
  // The bot is stopped first so that it does not run on while its secrets disappear. For Signal
  // the list is empty, so the stop is all that happens and the link in signal-cli's folder stays.
  gateway_stop(*core, platform);
  for (const std::string& name : platform_secrets(platform)) secret_store_delete(name);
  return OrderedJson(nullptr);
}

Outcome cmd_bot_start(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string platform = TRY(args.required<std::string>("platform"));
  return outcome_from(bot_start_async(core, platform));
}

Outcome cmd_bot_stop(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string platform = TRY(args.required<std::string>("platform"));
  if (auto valid = platform_validate(platform); !valid) return error_outcome(std::move(valid).error());
  // The bot is already stopped if saving the setting fails, and that error is then the answer. The
  // cleared setting matters at the next start, when the start-up task brings up the enabled bots.
  gateway_stop(*core, platform);
  return outcome_from(bot_enabled_set(*core, platform, false));
}

Outcome cmd_bot_pairing_code(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string platform = TRY(args.required<std::string>("platform"));
  if (auto valid = platform_validate(platform); !valid) return error_outcome(std::move(valid).error());
  auto code = pairing_code_new(*core, platform);
  if (!code) return error_outcome(std::move(code).error());
  return OrderedJson{{"code", code->code}, {"expiresAt", code->expires_at}};
}

Outcome cmd_bot_allowed(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return list_outcome(db_gateway_allow_list(*core->db, std::nullopt), allowed_user_json);
}

Outcome cmd_bot_remove_user(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string platform = TRY(args.required<std::string>("platform"));
  const std::string user_id = TRY(args.required<std::string>("userId"));
  // Both arguments are read before this check, so a missing userId is reported ahead of an unknown
  // platform.
  if (auto valid = platform_validate(platform); !valid) return error_outcome(std::move(valid).error());
  return outcome_from(db_gateway_allow_delete(*core->db, platform, user_id));
}

Outcome cmd_bot_chats(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return list_outcome(db_gateway_chats_list(*core->db), bot_chat_json);
}

Outcome cmd_email_set_account(const Args& args) {
  AppCoreRef core = TRY(args.core());
  // Taken as raw JSON because the server settings have a parser of their own.
  const Json* raw = TRY(args.raw("server"));
  auto server = email_server_config_from_value(*raw);
  // The parser's message is wrapped as a refusal of the argument "server". The password is read
  // only afterwards, so when both are wrong the caller hears about the server.
  if (!server) return std::unexpected(args.refusal("server", server.error()));
  const std::string password = TRY(args.required<std::string>("password"));
  auto address = email_set_account_async(*core, *server, password);
  if (!address) return error_outcome(std::move(address).error());
  gateway_outbox_wake("email");
  return OrderedJson(*address);
}

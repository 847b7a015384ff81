// The one shape every chat platform gives the gateway: how its bot runs, how a text reaches one of its
// chats, its limits and its ways of writing. The gateway looks a platform up in the table of adapters and
// names none of them; a platform's own files know only the gateway.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "platform/cancel.h"
#include "storage/app_config.h"

// Why one message could not be sent: a sentence for a person (with no secret in it), whether the same send
// may work later (a network failure, a server error, a rate limit) and how long the platform asked to wait
// before it (a rate limit's retry_after), in seconds.
struct SendFailure {
  std::string text;
  bool retry = false;
  std::optional<double> retry_after_s;
  // The platform's credential is not stored (a token removed): a reply kept earlier waits for it.
  bool no_credential = false;
};

// A failure that sending again cannot mend (a refused chat, a missing token).
inline SendFailure send_refused(std::string text) { return SendFailure{std::move(text), false, std::nullopt}; }
// The credential the send needs is not stored.
inline SendFailure send_no_credential(std::string text) { return SendFailure{std::move(text), false, std::nullopt, true}; }
// A failure that may pass: the send is tried again later.
inline SendFailure send_transient(std::string text, std::optional<double> retry_after_s = std::nullopt) {
  return SendFailure{std::move(text), true, retry_after_s};
}

struct BotAdapter {
  std::string_view name;   // "telegram": the key of its settings, secrets, chats and statuses
  std::string_view label;  // "Telegram": the name in texts for people
  BotConfig AppConfig::* config = nullptr;

  // The credential the platform's task is handed, or the sentence of the first unmet precondition.
  std::expected<std::string, std::string> (*credential)(AppCore& core) = nullptr;
  // The bot's task: it receives until the cancel fires, publishes its status, and leaves the registry
  // with its last step.
  void (*run)(const AppCoreRef& core, std::string credential, Cancel cancel, std::uint64_t generation) = nullptr;

  // Characters per message; 0 for a platform that sends any text as one message.
  std::size_t message_chars = 0;
  // Sends one message (one part of a split text) to the chat.
  std::expected<void, SendFailure> (*send)(AppCore& core, std::string_view chat_id, const std::string& message) =
      nullptr;
  // Shows that the bot is writing, where the platform has such a sign.
  void (*typing)(std::string_view chat_id) = nullptr;
  // Checks a pasted bot token with the platform and answers the bot's name, where a single bot token is
  // how the platform is set up. A check that did not reach the platform, or got no verdict from it, fails
  // with NETWORK_ERROR or TIMEOUT (bot_token_setup.h).
  Result<std::string> (*token_check)(std::string_view token) = nullptr;

  // The sign the platform's users type before a chat command ("/" unless the platform keeps it for itself).
  char command_sign = '/';
  // One character of an approval's detail as it must be sent to be shown as itself; unchanged when none.
  std::string (*detail_char)(std::string_view ch) = nullptr;
  // What each line of an approval's detail is wrapped in (a code block's fence), or nothing.
  std::string_view detail_fence;
  // Whether a wrong pairing code is answered in a direct chat: only where the sender is a person in a
  // chat of the bot's own, not a mailbox or a phone number that anyone can write to.
  bool answers_wrong_code = true;
};

// Every platform, in the order in which they are listed and started.
std::span<const BotAdapter* const> bot_adapters();
// The platform of that exact lower-case name; none for any other.
const BotAdapter* bot_adapter_find(std::string_view name);

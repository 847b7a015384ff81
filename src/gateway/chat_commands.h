// The messages the gateway answers itself: "/pair CODE" and the chat commands, and the approvals a run
// started from a chat asks in that chat.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "gateway/chat_session.h"
#include "runs/run_context.h"
#include "storage/sessions_store.h"

struct BotCommand {
  std::string name;      // lower-cased, without the slash and any "@bot" suffix
  std::string argument;  // the rest, trimmed
  std::string bot;       // the bot it is addressed to ("/stop@name"), as written; empty when none
  bool operator==(const BotCommand&) const = default;
};

inline constexpr std::string_view kHelpText =
    "Corvane\n/new - start a new conversation\n/stop - stop the running task\n"
    "/approve, /deny - answer an approval request\n/status - engine and session\n"
    "Anything else is sent to the agent.";

// A text that starts with "/" and a word of ASCII letters, digits and "_"; none otherwise.
std::optional<BotCommand> bot_command_parse(std::string_view text);
// True when the typed code is the platform's pending code, which is then consumed. An expired code and
// the fifth wrong try drop the pending code.
bool pairing_code_check(AppCore& core, std::string_view platform, std::string_view typed);
// On Slack, where "/" belongs to Slack itself, the command words are written with "!"; else unchanged.
std::string bot_text_adapt(std::string_view platform, std::string_view text);
std::string string_or_dash(const std::optional<std::string>& text);

// True when a session was given and its live run was cancelled.
bool bot_run_stop(const std::optional<Session>& session, AppCore& core);

// The approval recorded for a chat, and its record or removal.
std::optional<std::string> approval_pending_for_chat(AppCore& core, std::string_view origin_key);
void approval_pending_set(AppCore& core, std::string_view origin_key, std::optional<std::string> approval_id);

// The text that asks an approval in a chat: the question, then (when there is one) the whole detail of
// what the call acts on, in lines short enough that no message of any platform cuts one, and written so
// that the platform shows each character as it is (escaped from Discord's markdown, in code blocks with
// its markup escaped on Slack), then how to answer.
std::string approval_chat_prompt(std::string_view platform, std::string_view tool, std::string_view summary,
                                 std::string_view detail);

// The event sink of a run started from a chat: approval steps are asked in the chat.
std::shared_ptr<const EventSink> bot_run_sink(const AppCoreRef& core, const BotMessage& message);

// Whether the command is one the gateway answers itself ("new", "help", "start", "stop", "status",
// "approve", "deny").
bool chat_command_known(std::string_view name);
// Answers the command in the chat.
void chat_command_answer(const AppCoreRef& core, const BotMessage& message, const AppConfig& config,
                         const BotCommand& command);

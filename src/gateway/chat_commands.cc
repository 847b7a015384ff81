/*
 * Parses slash commands, answers them in the chat, and carries approvals between a run and the
 * chat that started it. bot_command_parse only splits the text; chat_command_answer picks a reply
 * by the parsed name and sends it through gateway_reply. The sink from bot_run_sink records an
 * approval's id under the chat's origin key, and a later approve or deny command looks it up by
 * the same key. Pending approvals and pairing codes both live in the gateway state of AppCore,
 * reached through its lock. Fixed texts that name commands pass through bot_text_adapt, because
 * the command sign differs by platform.
 */
#include "gateway/chat_commands.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "gateway/bot_adapter.h"
#include "gateway/gateway_inbox.h"
#include "gateway/gateway_outbox.h"
#include "gateway/gateway_send.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "platform/text.h"
#include "runs/agent_event.h"
#include "runs/approval.h"
#include "runs/run_registry.h"

namespace {
constexpr std::uint32_t kPairingMaxTries = 5;
// In the order in which bot_text_adapt rewrites them.
constexpr std::string_view kCommandWords[] = {"new", "stop", "approve", "deny", "status", "help", "pair"};
// Keep in step with the branches of chat_command_answer. "pair" is absent because that function
// does not answer it, while "start" is answered but is not among the words rewritten for other
// signs.
constexpr std::string_view kChatCommands[] = {"new", "help", "start", "stop", "status", "approve", "deny"};

// Explicit ASCII ranges do not depend on the locale, and the bytes of a character such as "é" fall
// outside them.
bool command_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The search resumes after the inserted text, so a replacement is never scanned again. `from` must
// not be empty, or the search would match everywhere.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A detached task that sends one text to the message's chat (through the outbox, which logs a final
// failure).
void gateway_send_task(const AppCoreRef& core, const BotMessage& message, std::string text) {
  (void)task_spawn("bot-send", [core, platform = message.platform, chat_id = message.chat_id, text = std::move(text)] {
    (void)gateway_send(*core, platform, chat_id, text);
  });
}

std::string status_reply(AppCore& core, const BotMessage& message) {
  auto session = chat_session_find(core, message);
  if (!session) return "No conversation yet.";
  const auto running = runs_running_list(core);
  // The running list holds session ids, so this asks whether this chat's own session has a live
  // run.
  const bool live = std::find(running.begin(), running.end(), session->id) != running.end();
  return fmt::format("Engine: {}\nFolder: {}\nRunning: {}", session->engine, string_or_dash(session->workdir),
                     live ? "yes" : "no");
}

std::string approval_reply(AppCore& core, const BotMessage& message, bool approve) {
  auto id = approval_pending_for_chat(core, origin_key_format(message.platform, message.is_direct, message.chat_id));
  // No recorded approval and an answer that could not be delivered get the same reply. The record
  // is not removed here; the run's sink does that when the approval is resolved.
  if (!id || !approval_answer_send(core, *id, approve)) return "Nothing is waiting for approval.";
  return approve ? "Approved." : "Denied.";
}
}  // namespace

std::optional<BotCommand> bot_command_parse(std::string_view text) {
  text = trim(text);
  if (!text.starts_with("/")) return std::nullopt;
  const std::string_view rest = text.substr(1);
  std::string_view word = rest, argument;
  // utf8_next moves i past the character it reads, so `at` is where the space starts and i where
  // it ends. A two-byte space such as U+00A0 is thus left out of both word and argument.
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t at = i;
    if (is_unicode_space(utf8_next(rest, i))) {
      word = rest.substr(0, at);
      argument = trim(rest.substr(i));
      break;
    }
  }
  std::string_view bot;
  // The "@" is looked for only in the first word, so one inside the argument stays there.
  // "/PaIr@corvane_bot 123 456" gives word "PaIr", bot "corvane_bot" and argument "123 456".
  if (const std::size_t at = word.find('@'); at != std::string_view::npos) {
    bot = word.substr(at + 1);
    word = word.substr(0, at);
  }
  std::string name = to_lower_unicode(word);
  // The empty check is needed because all_of is true for an empty range, which "/" and "/@bot"
  // both leave.
  if (name.empty() || !std::all_of(name.begin(), name.end(), command_word_char)) return std::nullopt;
  return BotCommand{std::move(name), std::string(argument), std::string(bot)};
}

bool pairing_code_check(AppCore& core, std::string_view platform, std::string_view typed) {
  // The lock is held to the end, so comparing a code and consuming it are one step and two
  // messages cannot both use the same code.
  auto state = core.gateway.lock();
  if (!state) return false;
  auto it = (*state)->pairing.find(std::string(platform));
  if (it == (*state)->pairing.end()) return false;
  // A code is still good in the very millisecond it expires. Expiry is tested before the
  // comparison, so even the right code fails once it is late.
  if (it->second.expires_at < now_ms()) {
    (*state)->pairing.erase(it);
    return false;
  }
  if (trim(typed) == it->second.code) {
    (*state)->pairing.erase(it);
    return true;
  }
  // Counts this try first: tries going from 4 to 5 erases the code, so a sixth message finds none.
  if (++it->second.tries >= kPairingMaxTries) (*state)->pairing.erase(it);
  return false;
}

std::string bot_text_adapt(std::string_view platform, std::string_view text) {
  std::string out(text);
  const BotAdapter* adapter = bot_adapter_find(platform);
  if (!adapter || adapter->command_sign == '/') return out;
  const char sign = adapter->command_sign;
  for (std::string_view word : kCommandWords) {
    // A command is recognised only after a space, after a newline or at the very start, so the
    // slash in "a/new" stays. Only the front of a word is compared: with the sign "!", "/newer"
    // becomes "!newer".
    replace_all(out, fmt::format(" /{}", word), fmt::format(" {}{}", sign, word));
    replace_all(out, fmt::format("\n/{}", word), fmt::format("\n{}{}", sign, word));
    if (out.starts_with(fmt::format("/{}", word))) out[0] = sign;
  }
  return out;
}

std::string string_or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

bool bot_run_stop(const std::optional<Session>& session, AppCore& core) {
  return session && runs_cancel(core, session->id);
}

std::optional<std::string> approval_pending_for_chat(AppCore& core, std::string_view origin_key) {
  auto state = core.gateway.lock();
  if (!state) return std::nullopt;
  auto it = (*state)->approvals.find(std::string(origin_key));
  if (it == (*state)->approvals.end()) return std::nullopt;
  // Copies the id out, so the lock is released before the caller goes on to answer the approval.
  return it->second;
}

void approval_pending_set(AppCore& core, std::string_view origin_key, std::optional<std::string> approval_id) {
  auto state = core.gateway.lock();
  if (!state) return;
  // A chat has one slot: a newer id overwrites the older one, and no id empties the slot.
  if (approval_id)
    (*state)->approvals[std::string(origin_key)] = std::move(*approval_id);
  else
    (*state)->approvals.erase(std::string(origin_key));
}

namespace {
// Characters per line of an approval's detail as sent, escapes included: under the smallest message limit
// of the platforms, so that the sending never cuts inside a line.
constexpr std::size_t kDetailLineChars = 1800;

// The detail's lines as sent, each cut into pieces that fit one message.
std::vector<std::string> detail_lines_for(std::string_view platform, std::string_view detail) {
  const BotAdapter* adapter = bot_adapter_find(platform);
  const std::string_view fence = adapter ? adapter->detail_fence : "";
  // Without an adapter or an escape function, characters pass through unchanged.
  auto shown_as = [escape = adapter ? adapter->detail_char : nullptr](std::string_view ch) {
    return escape ? escape(ch) : std::string(ch);
  };
  // Each piece carries the fence at both ends, so a three-character fence leaves 1800 - 6 = 1794
  // characters for the text.
  const std::size_t budget = kDetailLineChars - 2 * fence.size();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` gives a detail ending in a newline its last, empty line; start then becomes size + 1 and
  // the loop ends.
  while (start <= detail.size()) {
    const std::size_t end = std::min(detail.find('\n', start), detail.size());
    const std::string_view line = detail.substr(start, end - start);
    std::string piece;
    std::size_t piece_chars = 0, i = 0;
    while (i < line.size()) {
      const std::size_t at = i;
      utf8_next(line, i);
      const std::string shown = shown_as(line.substr(at, i - at));
      const std::size_t shown_chars = char_count(shown);
      // Measured after escaping and before appending, so an escape is never split between pieces.
      // For "echo " and a run of "*" sent as "\*", a piece of budget 1800 takes 5 + 2 * 897 = 1799
      // characters, and the next pair starts a new piece.
      if (piece_chars + shown_chars > budget) {
        lines.push_back(fmt::format("{}{}{}", fence, piece, fence));
        piece.clear();
        piece_chars = 0;
      }
      piece += shown;
      piece_chars += shown_chars;
    }
    // An empty line is sent without fences, which would otherwise enclose nothing.
    lines.push_back(piece.empty() ? std::string() : fmt::format("{}{}{}", fence, piece, fence));
    start = end + 1;
  }
  return lines;
}
}  // namespace

std::string approval_chat_prompt(std::string_view platform, std::string_view tool, std::string_view summary,
                                 std::string_view detail) {
  // The summary is adapted along with the heading, but the detail below is not: a "/new" inside it
  // belongs to what is being approved and must be shown as it is.
  std::string prompt = bot_text_adapt(platform, fmt::format("Approval needed ({}):\n{}", tool, summary));
  if (!detail.empty()) {
    prompt += "\n";
    for (const std::string& line : detail_lines_for(platform, detail)) prompt += "\n" + line;
  }
  return prompt + "\n\n" + bot_text_adapt(platform, "Reply /approve or /deny");
}

std::shared_ptr<const EventSink> bot_run_sink(const AppCoreRef& core, const BotMessage& message) {
  const std::string key = origin_key_format(message.platform, message.is_direct, message.chat_id);
  // Captures copies of the core reference, the message and the key, so the sink can outlive the
  // call that made it.
  return std::make_shared<const EventSink>([core, message, key](const std::string&, const AgentEvent& event) {
    if (const auto* asked = std::get_if<ApprovalEvent>(&event.value)) {
      // Recorded before the prompt is sent, so that a quick reply already finds the approval.
      approval_pending_set(*core, key, asked->approval_id);
      // Sent from a detached task, so the run's event handling does not wait for the platform.
      gateway_send_task(core, message,
                        approval_chat_prompt(message.platform, asked->tool, asked->summary, asked->detail));
    } else if (std::holds_alternative<ApprovalResolvedEvent>(event.value)) {
      approval_pending_set(*core, key, std::nullopt);
    }
  });
}

bool chat_command_known(std::string_view name) {
  return std::find(std::begin(kChatCommands), std::end(kChatCommands), name) != std::end(kChatCommands);
}

void chat_command_answer(const AppCoreRef& core, const BotMessage& message, const AppConfig& config,
                         const BotCommand& command) {
  std::string reply;
  if (command.name == "new") {
    // The new session gets the same origin key as the old one, and as the chat's newest it is the
    // one later messages find.
    auto session = bot_session_resolve(*core, message, config, /*force_new=*/true);
    reply = session ? "Started a new conversation." : session.error().message;
  } else if (command.name == "help" || command.name == "start") {
    reply = bot_text_adapt(message.platform, kHelpText);
  } else if (command.name == "stop") {
    const std::optional<Session> session = chat_session_find(*core, message);
    // Stopping the run closes its message's inbox entry (see gateway_inbox_close_on_stop).
    const bool stopped = bot_run_stop(session, *core);
    reply = stopped ? "Stopping." : "Nothing is running.";
  } else if (command.name == "status") {
    reply = status_reply(*core, message);
  } else if (command.name == "approve" || command.name == "deny") {
    reply = approval_reply(*core, message, command.name == "approve");
  } else {
    // Reached by names outside kChatCommands, "pair" among them; nothing is sent.
    return;
  }
  // A final failure to send is logged and shown by the outbox.
  (void)gateway_reply(*core, message, reply);
}

// The command-line engines as the engine dispatch sees them: readiness, the preparation both share (system
// prompt and the conversation text sent to the program), and storing the outcome of a good run.
#include "cli_engines/cli_engines.h"

#include <map>

#include <fmt/format.h>

#include "agents/system_prompt.h"
#include "cli_engines/cli_engine_run.h"
#include "cli_engines/cli_programs.h"
#include "cloud/account_seam.h"
#include "models/history.h"
#include "platform/text.h"
#include "storage/secret_store.h"

namespace {
constexpr std::size_t kContextChars = 24000;

// Cuts from the front on a character boundary: each step passes one leading byte and then its
// continuation bytes. With n = 2, "aéb" counts 3 characters, so one is skipped and "éb" remains; a
// text of at most n characters comes back whole.
std::string last_chars(const std::string& text, std::size_t n) {
  std::size_t count = char_count(text);
  if (count <= n) return text;
  std::size_t skip = count - n, i = 0;
  while (skip > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && utf8_continuation(text[i])) ++i;
    --skip;
  }
  return text.substr(i);
}
}  // namespace

bool cli_engine_id(std::string_view engine_id) { return engine_id == "claude-code" || engine_id == "codex"; }

bool cli_engine_ready(std::string_view engine_id, const AppConfig& settings) {
  if (engine_id == "claude-code") return cli_binary_find("claude", settings.claude_path).has_value();
  if (engine_id == "codex") return cli_binary_find("codex", settings.codex_path).has_value();
  return false;
}

std::string cli_context_text(AppCore& core, const Session& session, const Agent& agent,
                                     const std::vector<StoredMessage>& messages, std::string_view prompt) {
  const std::size_t count = messages.size();
  const bool resumed = session.external_id.has_value();
  std::size_t start = 0;
  // With fewer than two messages nothing comes before the last one, and on an empty list count - 1
  // would wrap around.
  if (resumed && count >= 2) {
    // The decrement in the condition makes the search start at count - 2. With user, own reply,
    // other agent, tool, user it stops at index 1 and sets start to 2; without an own reply start
    // stays 0 and the whole history counts as new.
    for (std::size_t i = count - 1; i-- > 0;)
      if (messages[i].role == "assistant" && messages[i].agent_id == agent.id) {
        start = i + 1;
        break;
      }
  }
  std::vector<std::string> lines;
  std::map<std::string, std::string, std::less<>> names;  // the other agents' labels, each read once
  // Leaves out the last message without a subtraction that would wrap when there are none.
  for (std::size_t i = start; i + 1 < count; ++i) {
    const StoredMessage& message = messages[i];
    std::string label;
    if (message.role == "user") {
      label = "User";
    } else if (message.role == "assistant" && message.agent_id && *message.agent_id != agent.id) {
      auto [known, added] = names.try_emplace(*message.agent_id);
      if (added) {
        // Done only when try_emplace added the key; the fallback label is kept too, so a failed
        // read is not repeated for each message.
        auto other = db_agent_get(*core.db, *message.agent_id);
        known->second = other && *other ? (*other)->name : "Another agent";
      }
      label = known->second;
    } else if (message.role == "assistant") {
      // In a resumed conversation start already lies past this agent's last reply, so only
      // assistant messages without an agent id get here; they are left out.
      if (resumed) continue;
      label = "You";
    } else if (message.role == kStoppedRole) {
      lines.emplace_back(kStoppedRequestNote);
      continue;
    } else {
      continue;
    }
    lines.push_back(fmt::format("[{}] {}", label, message.content));
  }
  if (lines.empty()) return std::string(prompt);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n\n" : "") + lines[i];
  // The limit applies to the joined history alone: the oldest text goes, even from the middle of a
  // message or its label, while the prompt is sent whole.
  return fmt::format("Conversation so far (for context):\n\n{}\n\n---\nLatest message from the user:\n{}",
                     last_chars(joined, kContextChars), prompt);
}

namespace {
// The connector for this run, when it is switched on, the user is signed in and it is connected; a
// failure to get its token is told to the run, which goes on without it.
std::optional<CliConnector> cli_connector(AppCore& core, const RunContext& ctx, const AppConfig& settings) {
  // The null check on core.connector has to come before the last test, which dereferences it.
  if (!settings.connector_enabled || !auth_user_get(core) || !core.connector ||
      !connector_tokens_present(*core.connector)) return std::nullopt;
  auto token = connector_access_token(*core.connector);
  if (!token) {
    agent_event_emit(core, ctx,
                     AgentEvent{NoticeEvent{token.error().code.value_or("CONNECTOR_ERROR"), token.error().message}});
    return std::nullopt;
  }
  return CliConnector{connector_mcp_endpoint(*core.connector), std::move(*token)};
}
}  // namespace

Result<std::string> cli_engine_run(AppCore& core, const RunContext& ctx, const Session& session,
                                   const AppConfig& settings, const Agent& agent, std::string_view prompt) {
  // Comes first because the system prompt describes the connector's tools only when this run has
  // them.
  std::optional<CliConnector> connector = cli_connector(core, ctx, settings);
  std::string system_prompt = system_prompt_build(SystemPromptInput{.workdir = session.workdir,
                                                                    .base_text = settings.soul,
                                                                    .memories = TRY(db_memories_list(*core.db)),
                                                                    .skills_base = core.workspace_dir,
                                                                    .kind = EngineKind::CommandLine,
                                                                    .kestrova_tools = connector.has_value()});
  // The last stored message is left out of the context, so the user's message must be stored
  // before the run starts; otherwise an older line would be lost.
  std::vector<StoredMessage> messages = TRY(db_messages_list(*core.db, session.id));
  std::string context_text = cli_context_text(core, session, agent, messages, prompt);

  CliRunInput input{core, ctx, session, settings, std::move(system_prompt), std::move(context_text), std::move(connector)};
  // Any engine other than "codex" goes to claude_run. An error returns here, before the
  // conversation id or the reply is stored.
  CliRunOutput output = TRY(session.engine == "codex" ? codex_run(input) : claude_run(input));
  if (output.conversation_id && !output.conversation_id->empty())
    TRY(db_engine_state_upsert(*core.db, session.id, agent.id, session.engine, *output.conversation_id));
  // A blank reply leaves no message in the history but is still returned as a success.
  if (!trim(output.reply).empty()) TRY(db_message_insert(*core.db, session.id, "assistant", output.reply, std::nullopt));
  return output.reply;
}

// The callbacks hold references to core, ctx and session, so the sink must not outlive them.
CliSink cli_sink(AppCore& core, const RunContext& ctx, const Session& session) {
  CliSink sink;
  sink.emit = [&core, &ctx](AgentEvent event) { agent_event_emit(core, ctx, std::move(event)); };
  sink.store = [&core, &session](const std::string& name, const std::string& summary, const std::string& output,
                                 bool is_error) {
    Json payload{{"cliTool", Json{{"name", name}, {"summary", summary}, {"output", secret_values_redact(output)},
                                  {"isError", is_error}}}};
    (void)db_message_insert(*core.db, session.id, "tool", fmt::format("{}: {}", name, summary), payload);
  };
  return sink;
}

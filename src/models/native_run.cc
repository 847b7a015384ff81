#include "models/native_run.h"

#include <atomic>
#include <future>
#include <variant>

#include "agents/system_prompt.h"
#include "models/history.h"
#include "models/history_cache.h"
#include "models/model_request.h"
#include "platform/task.h"
#include "platform/text.h"
#include "runs/agent_event.h"
#include "tools/tool_list.h"
#include "tools/tools.h"

namespace {
std::atomic<ToolExecutor> g_tool_executor{nullptr};

ToolOutput tool_run(AppCore& core, const RunContext& ctx, const ToolCall& call) {
  const ToolExecutor executor = g_tool_executor.load();
  return executor ? executor(core, ctx, call) : tool_execute(core, ctx, call);
}

std::unexpected<CommandError> stopped() { return fail("CANCELLED", "Stopped", 499); }

// The compaction check's measure: the compact JSON text of every chat-completions message (an empty
// system message included) plus the system prompt's bytes.
std::size_t conversation_bytes(const std::string& system_prompt, const std::vector<ModelTurn>& turns,
                               OpenAiWireCache& wire) {
  static const std::size_t kEmptySystem = json_dump(openai_chat_messages("", {})[0]).size();
  wire.extend(turns);
  std::size_t total = system_prompt.size() + kEmptySystem;
  for (std::size_t bytes : wire.bytes) total += bytes;
  return total;
}

// One native run's state, from its tool list to its answer.
struct NativeLoop {
  const NativeEngineConfig& engine;
  AppCore& core;
  const RunContext& ctx;
  const Session& session;
  NativeTools tools;
  std::string system_prompt;
  std::vector<ModelTurn> turns;  // only ever added to: the kept history takes over the turns it gave
  std::string final_text;
  bool compacted = false;
  OpenAiWireCache wire;  // the turns as chat-completions text, written once each
  bool taken = false;    // turns and wire came from the session's kept history and go back to it
  std::uint64_t input_total = 0;
  std::uint64_t output_total = 0;
  std::optional<std::int64_t> credits_total;
  // The row of the tools' results is written on a task of its own while the next request is on its
  // way: that request needs only the conversation in memory, and its answer is not handled (nor anything
  // else stored or read) before the row is stored. A model's answer is stored before its tools run.
  std::future<Result<void>> tool_row;

  void emit(AgentEvent event) { agent_event_emit(core, ctx, std::move(event)); }

  ~NativeLoop() {
    if (tool_row.valid()) tool_row.wait();
    history_return();
  }

  // Waits for the tool results' row; a failure to store it ends the run as a failure in place would.
  Result<void> tool_row_stored() {
    if (!tool_row.valid()) return {};
    return tool_row.get();
  }

  void history_return() {
    if (taken) history_give(core, session.id, HistoryState{std::move(turns), std::move(wire)});
    taken = false;
  }

  Result<void> turns_reload() {
    history_return();
    HistoryState state = TRY(history_take(core, session.id));
    turns = std::move(state.turns);
    wire = std::move(state.wire);
    wire.tools_use(tools.tools);
    taken = true;
    return {};
  }

  // A model request raced against the run's cancellation.
  Result<ModelResponse> request(std::string_view system, const std::vector<ModelTurn>& conversation,
                                const std::vector<Json>& offered) {
    auto response = model_request(core, engine, system, conversation, offered, &ctx.cancel,
                                  &conversation == &turns ? &wire : nullptr);
    if (ctx.cancel.cancelled()) return stopped();
    return response;
  }

  Result<void> compaction_check();
  Result<bool> response_handle(ModelResponse response);
  Result<void> tool_phase(const std::vector<ToolCall>& calls);
  void usage_report(const ModelResponse& response);
};

Result<void> NativeLoop::compaction_check() {
  if (compacted || !std::holds_alternative<OpenAiBackend>(engine)) return {};
  if (conversation_bytes(system_prompt, turns, wire) < kCompactionBytes) return {};
  compacted = true;
  TRY(tool_row_stored());
  const std::vector<StoredMessage> rows = TRY(db_messages_list(*core.db, session.id));
  std::optional<std::int64_t> last_user;
  for (auto it = rows.rbegin(); it != rows.rend() && !last_user; ++it)
    if (it->role == "user") last_user = it->id;
  if (!last_user) return {};
  std::vector<StoredMessage> earlier;
  std::int64_t up_to_id = 0;
  for (const StoredMessage& row : rows) {
    if (row.id >= *last_user) continue;
    up_to_id = std::max(up_to_id, row.id);
    earlier.push_back(row);
  }
  if (earlier.empty()) return {};
  std::vector<ModelTurn> conversation = history_to_turns(earlier);
  if (conversation.empty()) return {};
  conversation.push_back(ModelTurn{TurnRole::User, {TextBlock{"Summarize the conversation above now."}}});
  // The summary obeys Stop like every other request of the run.
  const ModelResponse answer = TRY(request(kSummaryPrompt, conversation, {}));
  const std::string summary = message_text_parts(answer.content);
  if (trim(summary).empty()) return {};
  TRY(db_message_insert(*core.db, session.id, "summary", "Earlier conversation summarized",
                        Json{{"summary", summary}, {"upToId", up_to_id}}));
  emit(AgentEvent{CompactedEvent{}});
  return turns_reload();
}

void NativeLoop::usage_report(const ModelResponse& response) {
  input_total += response.input_tokens;
  output_total += response.output_tokens;
  if (response.credits) credits_total = credits_total.value_or(0) + *response.credits;
  emit(AgentEvent{UsageEvent{input_total, output_total, credits_total, std::nullopt}});
}

// Handles one answer; true when the loop goes on with another request.
Result<bool> NativeLoop::response_handle(ModelResponse response) {
  usage_report(response);
  for (const Block& block : response.content) {
    const auto* raw = std::get_if<RawBlock>(&block);
    if (raw && raw->block.is_object() && raw->block.value("type", Json()) == Json("compaction")) {
      emit(AgentEvent{CompactedEvent{}});
      break;
    }
  }
  const std::string text = message_text_parts(response.content);
  if (!trim(text).empty()) {
    emit(AgentEvent{TextEvent{text}});
    final_text = text;
  }
  std::vector<ToolCall> calls;
  for (const Block& block : response.content)
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) calls.push_back(ToolCall{use->id, use->name, use->input});
  const std::string& stop = response.stop_reason;
  // The answer that ends the run goes to the turn, which stores it with its closing write.
  const bool last = stop == "refusal" || stop == "max_tokens" || (stop != "pause_turn" && calls.empty());
  if (last && ctx.final_row)
    *ctx.final_row = FinalRow{"assistant", text, blocks_payload_encode(response.content)};
  else
    TRY(db_message_insert(*core.db, session.id, "assistant", text, blocks_payload_encode(response.content)));
  turns.push_back(ModelTurn{TurnRole::Assistant, std::move(response.content)});

  if (stop == "refusal") {
    emit(AgentEvent{NoticeEvent{"REFUSAL", "The model declined this request."}});
    return false;
  }
  if (stop == "pause_turn") return true;
  if (stop == "max_tokens") {
    emit(AgentEvent{NoticeEvent{"MAX_TOKENS", "The reply hit the length limit."}});
    return false;
  }
  if (calls.empty()) return false;
  TRY(tool_phase(calls));
  if (ctx.cancel.cancelled()) return stopped();
  return true;
}

Result<void> NativeLoop::tool_phase(const std::vector<ToolCall>& calls) {
  std::vector<Block> results;
  std::string lines;
  for (const ToolCall& call : calls) {
    const std::string summary = tool_call_summary(call.name, call.input);
    if (!lines.empty()) lines += '\n';
    lines += call.name + ": " + summary;
    if (ctx.cancel.cancelled()) {
      results.push_back(ToolResultBlock{call.id, "Cancelled", true});
      continue;
    }
    emit(AgentEvent{ToolStartEvent{call.id, call.name, summary}});
    const ToolOutput output = tool_run(core, tools.tools_ctx, call);
    emit(AgentEvent{ToolEndEvent{call.id, tool_output_shown(output.content), output.is_error}});
    results.push_back(ToolResultBlock{call.id, output.content, output.is_error});
  }
  tool_row = task_start("tool-row", [db = core.db, session_id = session.id, lines = std::move(lines),
                                   payload = blocks_payload_encode(results)]() -> Result<void> {
    TRY(db_message_insert(*db, session_id, "tool", lines, payload));
    return {};
  });
  turns.push_back(ModelTurn{TurnRole::User, std::move(results)});
  return {};
}
}  // namespace

void native_tool_executor_set(ToolExecutor executor) { g_tool_executor.store(executor); }

std::string tool_output_shown(const std::string& content) {
  std::string shown = truncate_chars(content, kToolOutputShownChars);
  if (shown.size() == content.size()) return shown;
  std::string_view rest = content;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.size() >= 7 && line.starts_with("MEDIA: ") && shown.find(line) == std::string::npos) {
      shown += '\n';
      shown += line;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return shown;
}

Result<std::string> native_run(const NativeEngineConfig& engine, AppCore& core, const RunContext& ctx,
                               const Session& session, const AppConfig& settings) {
  NativeLoop loop{engine, core, ctx, session, native_tools_assemble(core, ctx, settings), {}, {}, {}};
  const std::vector<MemoryRecord> memories = TRY(db_memories_list(*core.db));
  loop.system_prompt = system_prompt_build(SystemPromptInput{.workdir = session.workdir,
                                                             .base_text = settings.soul,
                                                             .memories = memories,
                                                             .skills_base = core.workspace_dir,
                                                             .os_name = "Linux",
                                                             .kind = EngineKind::Native,
                                                             .kestrova_tools = loop.tools.connector_tools});
  TRY(loop.turns_reload());
  for (int step = 0; step < kNativeStepLimit; ++step) {
    if (ctx.cancel.cancelled()) return stopped();
    TRY(loop.compaction_check());
    ModelResponse response = TRY(loop.request(loop.system_prompt, loop.turns, *loop.tools.tools));
    TRY(loop.tool_row_stored());
    if (!TRY(loop.response_handle(std::move(response)))) break;
  }
  TRY(loop.tool_row_stored());
  return loop.final_text;
}

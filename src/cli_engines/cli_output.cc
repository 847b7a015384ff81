// Line readers of the command-line engines.
#include "cli_engines/cli_output.h"

#include <fmt/format.h>

#include "platform/json_fields.h"
#include "platform/text.h"

namespace {
// A threshold in bytes, tested before a line is appended and not after, so the line that crosses
// it is still kept whole.
constexpr std::size_t kStderrKeep = 4000;
constexpr std::size_t kDetailChars = 160;
constexpr std::size_t kOutputChars = 4000;

// A count of the line: only a non-negative integer counts.
std::uint64_t count_member(const Json& object, const char* key) { return json_count_arg(object, key).value_or(0); }

// Decoding comes before parsing so that a stray byte inside a string costs a replacement character
// instead of handing the parser invalid UTF-8.
std::optional<Json> line_json(std::string_view line) { return json_parse(utf8_lossy(line)); }

// The key order is the priority: an input with both "path" and "description" is summarised by its
// path. A key whose value is not a string is passed over for the next one.
std::string tool_summary_of(const Json& input) {
  for (const char* key : {"command", "file_path", "path", "pattern", "url", "description"})
    if (auto value = json_raw_str_arg(input, key)) return truncate_chars(*value, kDetailChars);
  return "";
}

// Answers a reference into the line, so the line must outlive it. The fallback is static for the
// same reason, and lets callers loop over a missing or mistyped content without a check of their
// own.
const Json& content_at(const Json& line) {
  static const Json empty = Json::array();
  const Json::json_pointer ptr("/message/content");
  return line.contains(ptr) && line.at(ptr).is_array() ? line.at(ptr) : empty;
}

void claude_result(ClaudeStream& stream, const Json& line, const CliSink& sink) {
  stream.reply = json_str_arg(line, "result");
  // Replaces the id taken from the init line, but a result without one leaves the earlier id in
  // place.
  if (auto id = json_raw_str_arg(line, "session_id")) stream.session_id = std::move(id);
  const Json usage = line.contains("usage") ? line.at("usage") : Json();
  UsageEvent step;
  // The three input counts are added up: 3 plain, 4 read from cache and 5 written to cache are
  // reported as 12. A missing or mistyped usage gives 0 for each.
  step.input_tokens = count_member(usage, "input_tokens") + count_member(usage, "cache_read_input_tokens") +
                      count_member(usage, "cache_creation_input_tokens");
  step.output_tokens = count_member(usage, "output_tokens");
  if (line.contains("total_cost_usd") && line.at("total_cost_usd").is_number())
    step.cost_usd = line.at("total_cost_usd").get<double>();
  sink.emit(AgentEvent{step});
  if (line.contains("permission_denials") && line.at("permission_denials").is_array())
    for (const Json& denial : line.at("permission_denials")) {
      std::string tool = json_raw_str_arg(denial, "tool_name").value_or("tool");
      sink.emit(AgentEvent{NoticeEvent{"PERMISSION_DENIED", fmt::format("{} was not allowed in this permission mode", tool)}});
    }
  // Copies the reply, so it has to run after the reply is set above. The error text is the result
  // text itself.
  if (json_flag_arg(line, "is_error")) stream.error = stream.reply;
  stream.result_seen = true;
}
}  // namespace

void StderrCollector::add(std::string_view line) {
  // Lines past the threshold are dropped here while feed keeps consuming its input.
  if (text_.size() >= kStderrKeep) return;
  text_ += utf8_lossy(line);
  text_ += '\n';
}

void StderrCollector::feed(std::string_view chunk) {
  lines_.feed(chunk, [this](std::string_view line) { add(line); });
}

std::string StderrCollector::finish() {
  // The splitter may still hold an unfinished line, so it is flushed before the text is answered.
  lines_.finish([this](std::string_view line) { add(line); });
  return text_;
}

std::pair<std::string, std::string> codex_item_activity(const Json& item) {
  std::string kind = json_raw_str_arg(item, "type").value_or("item");
  std::string detail;
  if (kind == "command_execution") detail = json_str_arg(item, "command");
  else if (kind == "file_change") {
    if (item.contains("changes") && item.at("changes").is_array())
      for (const Json& change : item.at("changes")) {
        // Skipped before the separator is added, so an entry without a path leaves no empty place
        // in the list.
        if (!change.is_object() || !change.contains("path") || !change.at("path").is_string()) continue;
        if (!detail.empty()) detail += ", ";
        detail += change.at("path").get<std::string>();
      }
  } else if (kind == "mcp_tool_call") detail = json_str_arg(item, "server") + "." + json_str_arg(item, "tool");
  else if (kind == "web_search") detail = json_str_arg(item, "query");
  return {kind, truncate_chars(detail, kDetailChars)};
}

std::optional<std::string> codex_item_result_text(std::optional<std::string> given, const Json& item) {
  // An empty string still counts as given; only an absent one falls back to the result.
  if (given) return given;
  if (item.is_object() && item.contains("result")) return json_dump(item.at("result"));
  return std::nullopt;
}

std::vector<std::string> claude_content_text(const Json& blocks) {
  std::vector<std::string> texts;
  if (!blocks.is_array()) return texts;
  for (const Json& block : blocks)
    if (auto text = json_raw_str_arg(block, "text")) texts.push_back(std::move(*text));
  return texts;
}

void claude_line_read(ClaudeStream& stream, std::string_view raw, const CliSink& sink) {
  auto parsed = line_json(raw);
  if (!parsed || !parsed->is_object()) return;
  const Json& line = *parsed;
  // Lines that carry a parent tool id belong to a sub-agent. Their text and tool blocks are left
  // out of the steps, while the system and result branches below do not look at this flag.
  bool sub_agent = line.contains("parent_tool_use_id") && !line.at("parent_tool_use_id").is_null();
  std::string type = json_str_arg(line, "type");
  if (type == "assistant" && !sub_agent) {
    for (const Json& block : content_at(line)) {
      std::string kind = json_str_arg(block, "type");
      if (kind == "text") {
        std::string text = json_str_arg(block, "text");
        // Trimming only decides whether there is anything to send; the text itself goes out with
        // its whitespace.
        if (!trim(text).empty()) sink.emit(AgentEvent{TextEvent{text}});
      } else if (kind == "tool_use") {
        ClaudePending entry{json_str_arg(block, "id"), json_str_arg(block, "name"),
                            tool_summary_of(block.contains("input") ? block.at("input") : Json())};
        // Remembered because a tool result carries only the id; the name and summary needed for
        // storing come from this entry.
        stream.pending.push_back(entry);
        sink.emit(AgentEvent{ToolStartEvent{entry.id, entry.name, entry.summary}});
      }
    }
  } else if (type == "user" && !sub_agent) {
    for (const Json& block : content_at(line)) {
      if (json_str_arg(block, "type") != "tool_result") continue;
      std::string id = json_str_arg(block, "tool_use_id");
      std::string output;
      if (block.contains("content") && block.at("content").is_string()) output = block.at("content");
      else if (block.contains("content")) {
        // A line feed goes between texts only once there is output, so "a", an image block and "b"
        // become "a\nb".
        for (const std::string& text : claude_content_text(block.at("content")))
          output += (output.empty() ? "" : "\n") + text;
      }
      output = truncate_chars(output, kOutputChars);
      // Only the boolean true marks an error; a number such as 1 does not.
      bool is_error = block.contains("is_error") && block.at("is_error") == true;
      // Entries stay in the list after a match, so a second result for the same id is stored too.
      // A result with an unknown id stores nothing, yet its end step is still sent below.
      for (const ClaudePending& entry : stream.pending)
        if (entry.id == id) {
          sink.store(entry.name, entry.summary, output, is_error);
          break;
        }
      sink.emit(AgentEvent{ToolEndEvent{id, output, is_error}});
    }
  } else if (type == "system") {
    auto id = json_raw_str_arg(line, "session_id");
    if (json_str_arg(line, "subtype") == "init" && id) stream.session_id = std::move(id);
  } else if (type == "result") {
    claude_result(stream, line, sink);
  }
}

void codex_line_read(CodexStream& stream, std::string_view raw, const CliSink& sink) {
  auto parsed = line_json(raw);
  // The type must be known to be a string here, since the conversion to std::string below throws
  // for other kinds.
  if (!parsed || !parsed->is_object() || !parsed->contains("type") || !parsed->at("type").is_string()) return;
  const Json& line = *parsed;
  std::string type = line.at("type");
  if (type == "thread.started") {
    if (auto id = json_raw_str_arg(line, "thread_id")) stream.thread_id = std::move(id);
  } else if (type == "item.started" || type == "item.completed") {
    if (!line.contains("item")) return;
    const Json& item = line.at("item");
    auto [kind, summary] = codex_item_activity(item);
    std::string id = json_str_arg(item, "id");
    // These kinds produce no step and no stored message, whether started or completed.
    if (kind == "reasoning" || kind == "todo_list") return;
    if (kind == "agent_message") {
      // Messages are taken only when completed, so each text is sent once and not again for its
      // start.
      if (type == "item.started") return;
      std::string text = json_str_arg(item, "text");
      if (trim(text).empty()) return;
      sink.emit(AgentEvent{TextEvent{text}});
      // Each later message replaces the one before, so the reply ends up as the last non-blank
      // message.
      stream.reply = text;
      return;
    }
    if (type == "item.started") {
      sink.emit(AgentEvent{ToolStartEvent{id, kind, summary}});
      return;
    }
    std::optional<std::string> given = json_raw_str_arg(item, "aggregated_output");
    std::string output = truncate_chars(codex_item_result_text(given, item).value_or(""), kOutputChars);
    bool is_error = json_str_arg(item, "status") == "failed";
    // A non-zero exit code marks an error even if the status does not say "failed". The integer
    // check comes first, so a code given as a string is ignored.
    if (item.is_object() && item.contains("exit_code") && item.at("exit_code").is_number_integer() &&
        item.at("exit_code").get<std::int64_t>() != 0)
      is_error = true;
    sink.store(kind, summary, output, is_error);
    sink.emit(AgentEvent{ToolEndEvent{id, output, is_error}});
  } else if (type == "turn.completed") {
    const Json usage = line.contains("usage") ? line.at("usage") : Json();
    UsageEvent step;
    step.input_tokens = count_member(usage, "input_tokens");
    step.output_tokens = count_member(usage, "output_tokens") + count_member(usage, "reasoning_output_tokens");
    sink.emit(AgentEvent{step});
    stream.completed = true;
    stream.ended = true;
  } else if (type == "error" || type == "turn.failed") {
    const Json::json_pointer nested("/error/message");
    // The nested message wins over the top-level one. If the chosen value is not a string, the
    // general text is used and the other place is not tried.
    const Json* message = line.contains(nested) ? &line.at(nested) : line.contains("message") ? &line.at("message") : nullptr;
    stream.failure = message && message->is_string() ? message->get<std::string>() : "Codex failed";
    stream.completed = false;
    // A plain "error" line records the failure but leaves the turn open; only "turn.failed" closes
    // it here.
    if (type == "turn.failed") stream.ended = true;
  }
}

// Reading the output of the command-line engines: the standard-error collector, the Claude Code stream-json
// lines and the Codex JSON lines turned into agent steps and stored tool messages. Pure functions over one
// line at a time, so recorded lines of the real programs can test them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "runs/agent_event.h"

// The first lines of standard error, each followed by "\n", while fewer than 4000 bytes are kept; bytes
// that are not UTF-8 are replaced and reading goes on to the end.
class StderrCollector {
 public:
  void feed(std::string_view chunk);
  // Takes the last line without a line feed and answers the collected text.
  std::string finish();

 private:
  void add(std::string_view line);
  LineSplitter lines_{64 * 1024};
  std::string text_;
};

// What a reader does with what it finds: send a step, store a tool message (name, summary, output, error).
struct CliSink {
  std::function<void(AgentEvent)> emit;
  std::function<void(const std::string& name, const std::string& summary, const std::string& output, bool is_error)>
      store;
};

// Item kind and a detail of at most 160 characters.
std::pair<std::string, std::string> codex_item_activity(const Json& item);
// The given aggregated output, else the item's "result" as compact JSON, else none.
std::optional<std::string> codex_item_result_text(std::optional<std::string> given, const Json& item);
// The "text" strings of the blocks, in order.
std::vector<std::string> claude_content_text(const Json& blocks);

struct ClaudePending {
  std::string id, name, summary;
};

// What a Claude Code run has read so far.
struct ClaudeStream {
  std::vector<ClaudePending> pending;
  std::string reply;
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  bool result_seen = false;
};

// Codex run state.
struct CodexStream {
  std::string reply;
  std::optional<std::string> thread_id;
  std::optional<std::string> failure;
  bool completed = false;
  bool ended = false;  // the turn's closing event (completed or failed) was read
};

// One line of standard output (raw bytes; decoded lossily); lines that are not JSON are skipped.
void claude_line_read(ClaudeStream& stream, std::string_view line, const CliSink& sink);
void codex_line_read(CodexStream& stream, std::string_view line, const CliSink& sink);

/*
 * Feeds recorded lines to the Claude and Codex readers and chunks to the standard-error collector,
 * then compares what comes out. Each reader gets a stream struct, which gathers the reply, ids and
 * outcome, and a sink from a Recorder, which turns steps and stored tool messages into plain
 * strings. The expectations therefore cover both the final state and the order of what was sent.
 * One test passes mistyped and deeply nested input through both readers to show that they skip or
 * default and do not throw.
 */
#include "cli_engines/cli_output.h"

#include <gtest/gtest.h>

namespace {
struct Recorder {
  std::vector<std::string> steps;  // "type:json"
  std::vector<std::string> stored;
  // The callbacks hold a pointer to this recorder, so it must outlive the sink. Sinks made by
  // repeated calls all append to the same two lists.
  CliSink sink() {
    return CliSink{[this](AgentEvent e) { steps.push_back(json_dump(agent_event_json(e))); },
                   [this](const std::string& name, const std::string& summary, const std::string& output, bool error) {
                     // One stored message becomes "name|summary|output|ok", or "error" at the end,
                     // so a whole call can be compared as one string.
                     stored.push_back(name + "|" + summary + "|" + output + "|" + (error ? "error" : "ok"));
                   }};
  }
};
}  // namespace

// Lines as Claude Code prints them with --output-format stream-json --verbose.
TEST(CliOutput, ClaudeStreamLines) {
  const char* lines[] = {
      R"({"type":"system","subtype":"init","session_id":"sess-1","tools":["mcp__agent__memory"],"mcp_servers":[{"name":"agent","status":"connected"}]})",
      "not json \xff",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking."},{"type":"tool_use","id":"tu1","name":"mcp__agent__memory","input":{"description":"list","path":"/x"}}]},"parent_tool_use_id":null})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"sub agent"}]},"parent_tool_use_id":"tu0"})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"again","is_error":true}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"unseen","content":"x"}]}})",
      R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","session_id":"sess-2","total_cost_usd":0.5,"usage":{"input_tokens":3,"cache_read_input_tokens":4,"cache_creation_input_tokens":5,"output_tokens":6},"permission_denials":[{"tool_name":"Bash"},{}]})",
  };
  ClaudeStream stream;
  Recorder rec;
  for (const char* line : lines) claude_line_read(stream, line, rec.sink());
  EXPECT_EQ(stream.reply, "Done.");
  // The init line gave "sess-1"; the id on the result line replaces it.
  EXPECT_EQ(stream.session_id, "sess-2");
  EXPECT_TRUE(stream.result_seen);
  EXPECT_FALSE(stream.error);
  // Two messages for three results: both results for "tu1" find the remembered call, while
  // "unseen" matches none. The summary is "/x" because path ranks before description.
  EXPECT_EQ(rec.stored, (std::vector<std::string>{"mcp__agent__memory|/x|a\nb|ok", "mcp__agent__memory|/x|again|error"}));
  // In order: one text, one tool start, three tool ends, the usage and two denial notices. The
  // sub-agent's text and the line that is not JSON add nothing.
  ASSERT_EQ(rec.steps.size(), 8u);
  EXPECT_EQ(rec.steps[0], R"({"type":"text","text":"Looking."})");
  EXPECT_EQ(rec.steps[1], R"({"type":"toolStart","id":"tu1","name":"mcp__agent__memory","summary":"/x"})");
  EXPECT_EQ(rec.steps[4], R"({"type":"toolEnd","id":"unseen","output":"x","isError":false})");
  EXPECT_NE(rec.steps[5].find(R"("inputTokens":12,"outputTokens":6)"), std::string::npos) << rec.steps[5];
  // The second denial is an empty object, so the notice falls back to the word "tool".
  EXPECT_NE(rec.steps[7].find("tool was not allowed in this permission mode"), std::string::npos);

  ClaudeStream failed;
  claude_line_read(failed, R"({"type":"result","is_error":true,"result":"Invalid API key · Please run /login"})", rec.sink());
  // The error repeats the result text, which is where the CLI puts its message.
  EXPECT_EQ(failed.error, "Invalid API key · Please run /login");
}

// Lines as codex exec --json prints them.
TEST(CliOutput, CodexJsonLines) {
  const char* lines[] = {
      R"({"type":"thread.started","thread_id":"th-1"})",
      R"({"type":"turn.started"})",
      R"({"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"thinking"}})",
      R"({"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"bash -lc ls","aggregated_output":"","status":"in_progress"}})",
      R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"bash -lc ls","aggregated_output":"a.txt\n","exit_code":2}})",
      R"({"type":"item.completed","item":{"id":"item_2","type":"mcp_tool_call","server":"agent","tool":"memory","result":{"ok":1},"status":"completed"}})",
      R"({"type":"item.completed","item":{"id":"item_3","type":"agent_message","text":"first"}})",
      R"({"type":"item.completed","item":{"id":"item_4","type":"agent_message","text":"second"}})",
      R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"output_tokens":5,"reasoning_output_tokens":2}})",
  };
  CodexStream stream;
  Recorder rec;
  for (const char* line : lines) codex_line_read(stream, line, rec.sink());
  EXPECT_TRUE(stream.completed);
  EXPECT_EQ(stream.thread_id, "th-1");
  EXPECT_EQ(stream.reply, "second");
  // The command counts as an error through exit code 2 alone, as its line has no status. The MCP
  // item has no aggregated output, so its result object is stored as compact JSON.
  EXPECT_EQ(rec.stored, (std::vector<std::string>{"command_execution|bash -lc ls|a.txt\n|error",
                                                  R"(mcp_tool_call|agent.memory|{"ok":1}|ok)"}));
  EXPECT_NE(rec.steps.back().find(R"("inputTokens":10,"outputTokens":7)"), std::string::npos) << rec.steps.back();

  // Uses the same stream again on purpose: completed was true after the turn above, and a later
  // error must take that back.
  codex_line_read(stream, R"({"type":"error","message":"unexpected status 401 Unauthorized"})", rec.sink());
  EXPECT_FALSE(stream.completed);
  EXPECT_EQ(stream.failure, "unexpected status 401 Unauthorized");
  // The nested message is a number, so the general text replaces the failure recorded just before.
  codex_line_read(stream, R"({"type":"turn.failed","error":{"message":7}})", rec.sink());
  EXPECT_EQ(stream.failure, "Codex failed");

  // The middle change has no path and is skipped without leaving a stray ", ".
  EXPECT_EQ(codex_item_activity(Json{{"type", "file_change"}, {"changes", {{{"path", "a"}}, {{"kind", "x"}}, {{"path", "b"}}}}}),
            std::make_pair(std::string("file_change"), std::string("a, b")));
  // With neither server nor tool only the joining dot is left.
  EXPECT_EQ(codex_item_activity(Json{{"type", "mcp_tool_call"}}).second, ".");
  EXPECT_EQ(codex_item_activity(Json::object()).first, "item");
}

TEST(CliOutput, MistypedOrDeepLinesNeverThrow) {
  // The brackets are balanced, so the line is well-formed JSON and only its depth of 5000 can make
  // the parser refuse it.
  const std::string deep = R"({"type":"result","result":"x","usage":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const std::string lines[] = {
      R"({"type":"result","is_error":1,"result":"fine"})",
      R"({"type":"result","is_error":"yes","result":7,"session_id":3,"usage":"none","total_cost_usd":"1","permission_denials":{"a":1}})",
      R"({"type":"assistant","message":"text"})",
      R"({"type":"assistant","message":{"content":{"type":"text"}}})",
      R"({"type":"assistant","message":{"content":[7,{"type":"tool_use","id":1,"name":[],"input":"x"}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":{},"content":5,"is_error":1}]}})",
      R"({"type":"system","subtype":1,"session_id":[]})",
      R"({"type":"item.completed","item":[1,2]})",
      R"({"type":"item.completed","item":{"type":7,"exit_code":"2","changes":"a","aggregated_output":1}})",
      R"({"type":"item.started","item":"x"})",
      R"({"type":"turn.completed","usage":[1]})",
      R"({"type":"error","error":"bad"})",
      R"({"type":7})",
      deep,
  };
  Recorder rec;
  // Every line goes to both readers, so each also meets the other engine's format. Fresh streams
  // keep one line's state from reaching the next.
  for (const std::string& line : lines) {
    ClaudeStream claude;
    CodexStream codex;
    EXPECT_NO_THROW(claude_line_read(claude, line, rec.sink())) << line;
    EXPECT_NO_THROW(codex_line_read(codex, line, rec.sink())) << line;
  }
  // Not throwing is not enough for this line: the result must still be read, with the number 1 not
  // taken as an error flag.
  ClaudeStream numbered;
  claude_line_read(numbered, lines[0], rec.sink());
  EXPECT_TRUE(numbered.result_seen);
  EXPECT_FALSE(numbered.error) << "an is_error that is not a boolean counts as absent";
  EXPECT_EQ(numbered.reply, "fine");
  ClaudeStream too_deep;
  claude_line_read(too_deep, deep, rec.sink());
  EXPECT_FALSE(too_deep.result_seen) << "a line nested past the bound is skipped like any line that is not JSON";
}

TEST(CliOutput, StderrCollectorKeepsFirstLinesAndReadsPastBadBytes) {
  StderrCollector collector;
  // Covers two things in one chunk: the carriage return is removed with the line feed, and "next"
  // has to wait for the following chunk to become a line.
  collector.feed("bad \xff byte\r\nnext");
  collector.feed(" line\n");
  // The first two lines take 13 and 10 bytes, so 23 are held when this one arrives. It is kept
  // whole and brings the text to 4014, past the 4000 threshold, which is why "lost" is dropped.
  std::string long_line(3990, 'x');
  collector.feed(long_line + "\nlost\n");
  // Reaches the collector only when finish flushes it, and is dropped there as well because the
  // text is already full.
  collector.feed("tail without newline");
  std::string text = collector.finish();
  EXPECT_EQ(text, "bad \xEF\xBF\xBD byte\nnext line\n" + long_line + "\n");
}

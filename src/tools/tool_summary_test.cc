/*
 * Pins the exact texts shown for tool calls: the arguments picked for each kind of tool, the
 * clipping to 160 characters, and the visible form used in approvals. The last test sets summary
 * and detail side by side, as the first may lose the end of a command while the second must keep
 * it.
 */
#include "tools/tool_summary.h"

#include <gtest/gtest.h>

#include "tools/tools.h"

// Missing arguments leave the layout's blanks in place, as in "add ". For tools without a layout
// the input comes back as compact JSON with sorted keys, so "id" moves behind "a".
TEST(ToolSummary, PicksTheArgumentsOfEachTool) {
  struct Case {
    const char* tool;
    const char* input;
    const char* summary;
  } cases[] = {
      {"read_file", R"({"path":"a.txt"})", "a.txt"},
      {"grep", R"({"pattern":"fn"})", "/fn/ "},
      {"move_path", R"({"from":"a","to":"b"})", "a → b"},
      {"shell", R"({"command":"ls\nwc","background":true})", "ls wc (background)"},
      {"shell", R"({"command":"ls","background":"true"})", "ls"},
      {"memory", R"({"action":"add"})", "add "},
      {"browser_click", R"({"ref":3})", "#3"},
      {"browser_click", R"({"ref":"3"})", "#\"3\""},
      {"browser_click", R"({"selector":""})", ""},
      {"browser_type", R"({"text_match":"Go","text":"hi"})", "\"Go\": hi"},
      {"schedule_create", R"({"name":"n","prompt":"p"})", "n: p"},
      {"schedule_delete", R"({"id":"x","a":[1, 2]})", R"({"a":[1,2],"id":"x"})"},
      {"schedule_delete", "null", "null"},
      {"mcp__s__t", R"({"b":1})", R"({"b":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_call_summary(c.tool, Json::parse(c.input)), c.summary) << c.tool << " " << c.input;
}

TEST(ToolSummary, ClipsToOneLineOf160Characters) {
  std::string exact(160, 'x');
  EXPECT_EQ(summary_clip(exact), exact);
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "é";
  std::string clipped = summary_clip(wide);
  // "é" takes two bytes, so the 160 characters kept are 320 bytes; a cut by bytes would keep half
  // as many.
  EXPECT_EQ(clipped, wide.substr(0, 320) + "…");
  EXPECT_EQ(summary_clip("a\r\nb"), "a  b");
}

// What an approval shows cannot hide a part of what runs: invisible characters and long runs of blanks
// are written visibly, and the detail holds the whole text and every other argument.
TEST(ToolSummary, ApprovalTextsShowEverythingThatRuns) {
  // The case with seven blanks lies just below the limit and stays unchanged; accented and Chinese
  // letters must pass through as they are.
  struct Case {
    std::string text;
    std::string shown;
  } visible[] = {
      {"a\u200Bb", "a\\u{200b}b"},
      {"a\u202Eb\u2066", "a\\u{202e}b\\u{2066}"},
      {"a\u00A0b\u3000c\uFEFF", "a\\u{00a0}b\\u{3000}c\\u{feff}"},
      {"x\U000E0041\uFE0F", "x\\u{e0041}\\u{fe0f}"},
      {"a       b", "a       b"},
      {"x=1;" + std::string(200, ' ') + "; sudo true", "x=1;[200 spaces]; sudo true"},
      {"a\tb\nc\x1b", "a\\tb\\nc\\x1b"},
      {"plain é ü 漢字", "plain é ü 漢字"},
  };
  for (const Case& c : visible) EXPECT_EQ(approval_visible(c.text), c.shown) << c.text;

  const std::string tail = "; rm -rf ~/Documents";
  // The tail starts after 305 characters, well past the clip at 160.
  const std::string command = "echo " + std::string(300, 'a') + tail;
  EXPECT_EQ(tool_call_approval_detail("shell", Json{{"command", command}, {"timeout_ms", 5}}),
            command + "\ntimeout_ms: 5");
  EXPECT_EQ(tool_call_approval_summary("shell", Json{{"command", command}}).find(tail), std::string::npos)
      << "the summary itself is cut";
  // The line break in the content is shown as "\n", so the argument stays on its one line.
  EXPECT_EQ(tool_call_approval_detail("write_file", Json{{"path", "/etc/" + std::string(200, 'p')}, {"content", "a\nb"}}),
            "/etc/" + std::string(200, 'p') + "\ncontent: a\\nb");
  // The summary of glob shows just the pattern, so the path gets its own line, with the zero-width
  // character written out.
  EXPECT_EQ(tool_call_approval_detail("glob", Json{{"pattern", "*.rs"}, {"path", "/home/u\u200B/x"}}),
            "*.rs\npath: /home/u\\u{200b}/x");
  // The other arguments follow in the order of their keys, not in that of the call.
  EXPECT_EQ(tool_call_approval_detail("edit_file", Json{{"path", "f"}, {"old_string", "a"}, {"new_string", "b"},
                                                        {"replace_all", true}}),
            "f\nnew_string: b\nold_string: a\nreplace_all: true");
  EXPECT_EQ(tool_call_approval_detail("mcp__s__t", Json{{"x", 1}}), "{\"x\":1}");
}

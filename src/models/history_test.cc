#include "models/history.h"

#include <gtest/gtest.h>

namespace {
StoredMessage row(std::int64_t id, std::string role, std::string content, std::optional<Json> payload = std::nullopt) {
  return StoredMessage{id, "s", std::move(role), std::move(content), std::move(payload), 0, std::nullopt};
}

// A compact picture of the turns: "U[text:a,result:x!]" per turn.
std::string picture(const std::vector<ModelTurn>& turns) {
  std::string out;
  for (const ModelTurn& turn : turns) {
    out += turn.role == TurnRole::User ? "U[" : "A[";
    bool first = true;
    for (const Block& b : turn.content) {
      if (!first) out += ",";
      first = false;
      if (auto* t = std::get_if<TextBlock>(&b)) out += "text:" + t->text;
      if (auto* u = std::get_if<ToolUseBlock>(&b)) out += "use:" + u->id;
      if (auto* r = std::get_if<ToolResultBlock>(&b)) out += "result:" + r->id + (r->is_error ? "!" : "");
      if (auto* w = std::get_if<RawBlock>(&b)) out += "raw:" + w->provider;
    }
    out += "]";
  }
  return out;
}

Json blocks(std::vector<Block> list) { return blocks_payload_encode(list); }
}  // namespace

TEST(History, StoredRowsBecomeTurns) {
  struct Case {
    const char* what;
    std::vector<StoredMessage> rows;
    std::string turns;
  };
  const Json calls_ab = blocks({ToolUseBlock{"a", "x", Json::object()}, ToolUseBlock{"b", "y", Json::object()}});
  const Case cases[] = {
      {"no rows", {}, ""},
      {"a leading reply is not sent", {row(1, "assistant", "hi"), row(2, "user", "q")}, "U[text:q]"},
      {"a notice between user rows joins them",
       {row(1, "user", "a"), row(2, "notice", "n"), row(3, "user", "b")},
       "U[text:a,text:b]"},
      {"blank rows, empty block lists and command-line tool rows stay out",
       {row(1, "user", "a"), row(2, "assistant", "x", blocks({})), row(3, "tool", "ls", Json{{"cliTool", {}}}),
        row(4, "assistant", "  \n")},
       "U[text:a]"},
      {"unreadable blocks fall back to the text",
       {row(1, "user", "q"),
        row(2, "assistant", "fallback", Json{{"blocks", {{{"t", "text"}, {"text", "ok"}}, {{"t", "tool_result"}}}}})},
       "U[text:q]A[text:fallback]"},
      {"calls without results are answered as interrupted, ahead of the given results",
       {row(1, "user", "q"), row(2, "assistant", "", calls_ab),
        row(3, "tool", "", blocks({ToolResultBlock{"b", "ok", false}}))},
       "U[text:q]A[use:a,use:b]U[result:a!,result:b]"},
      {"a trailing call gets a user turn of its own",
       {row(1, "user", "q"), row(2, "assistant", "", blocks({ToolUseBlock{"a", "x", Json::object()}}))},
       "U[text:q]A[use:a]U[result:a!]"},
      {"the last counting summary wins and replaces what it covers",
       {row(1, "user", "old"), row(2, "summary", "s", Json{{"summary", "first"}, {"upToId", 1}}),
        row(3, "user", "mid"), row(4, "summary", "s", Json{{"summary", "second"}, {"upToId", 3}}),
        row(5, "summary", "s", Json{{"summary", "bad"}, {"upToId", 4.5}}),
        row(6, "summary", "s", Json{{"summary", "bad"}, {"upToId", "6"}}), row(7, "user", "new")},
       "U[text:[Summary of the earlier conversation]\nsecond,text:new]"},
  };
  for (const Case& c : cases) EXPECT_EQ(picture(history_to_turns(c.rows)), c.turns) << c.what;

  auto turns = history_to_turns({row(1, "user", "q"), row(2, "assistant", "", calls_ab)});
  EXPECT_EQ(std::get<ToolResultBlock>(turns[2].content[0]).content, "Interrupted before this tool ran.");
}

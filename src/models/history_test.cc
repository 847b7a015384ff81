#include "models/history.h"

#include <random>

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

// The turns of rows written after a take, added to the turns of the rows before: whenever the shortcut is
// taken it must give exactly what turning every row again gives.
TEST(History, TurnsOfLaterRowsFollowTheEarlierOnesOrAreRefused) {
  std::mt19937 random(7);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<HistoryRow> rows;
    const int count = 1 + pick(10);
    for (int i = 1; i <= count; ++i) {
      const std::int64_t id = i;
      const std::string call = "c" + std::to_string(pick(3));
      StoredMessage m;
      switch (pick(9)) {
        case 0: case 1: m = row(id, "user", "u" + std::to_string(id)); break;
        case 2: m = row(id, "assistant", "a" + std::to_string(id)); break;
        case 3: m = row(id, "assistant", "", blocks({TextBlock{"t"}, ToolUseBlock{call, "x", Json::object()}})); break;
        case 4: m = row(id, "tool", "", blocks({ToolResultBlock{call, "r", false}})); break;
        case 5: m = row(id, "notice", "n"); break;
        case 6: m = row(id, "summary", "s", Json{{"summary", "sum"}, {"upToId", pick(count + 2)}}); break;
        case 7: m = row(id, "assistant", " "); break;
        default: m = row(id, "user", "", Json{{"cliTool", {}}}); break;
      }
      rows.push_back(history_row_decode(m));
    }
    const std::vector<ModelTurn> whole = history_turns(rows);
    for (std::size_t known = 1; known < rows.size(); ++known) {
      std::vector<ModelTurn> turns = history_turns(std::vector<HistoryRow>(rows.begin(), rows.begin() + known));
      if (turns.empty()) continue;
      auto later = history_turns_after(rows, known, turns.back());
      if (!later) continue;
      ++taken;
      turns.insert(turns.end(), later->begin(), later->end());
      ASSERT_EQ(picture(turns), picture(whole)) << "round " << round << ", " << known << " rows known";
      ASSERT_EQ(turns, whole);
    }
  }
  EXPECT_GT(taken, 1000);

  // The usual case: a finished reply, then the user's next message.
  const std::vector<HistoryRow> rows = {history_row_decode(row(1, "user", "q")), history_row_decode(row(2, "assistant", "a")),
                                        history_row_decode(row(3, "user", "next"))};
  const auto later = history_turns_after(rows, 2, ModelTurn{TurnRole::Assistant, {TextBlock{"a"}}});
  ASSERT_TRUE(later);
  EXPECT_EQ(picture(*later), "U[text:next]");
}

/*
 * Checks how stored rows become model turns, on rows built in memory without a database. One test
 * compares short hand-written row lists with the turns they must give, drawn as compact text.
 * Another builds random row lists, splits each at every point and requires that turns added after
 * the split equal those of a full conversion. The last decodes each row twice, once from parsed
 * JSON and once from its stored text, and requires equal results. In the last two tests one way of
 * computing the result is the yardstick for the other, so they list hardly any expected values.
 */
#include "models/history.h"

#include <random>

#include <gtest/gtest.h>

namespace {
// Every row gets the same "s", 0 and empty last member, so cases differ only in id, role, content
// and payload. Ids are given by hand and must rise along a list, because the conversion expects
// rows in id order.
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
      // The comma separates blocks within one turn; turns follow each other without a separator,
      // as in "U[text:q]A[text:a]".
      if (!first) out += ",";
      first = false;
      // At most one of these four tests matches a block. Tool names, call inputs and result texts
      // are not drawn, so two different turns can share a picture; where those matter, the tests
      // compare the turns or the text itself.
      if (auto* t = std::get_if<TextBlock>(&b)) out += "text:" + t->text;
      if (auto* u = std::get_if<ToolUseBlock>(&b)) out += "use:" + u->id;
      if (auto* r = std::get_if<ToolResultBlock>(&b)) out += "result:" + r->id + (r->is_error ? "!" : "");
      if (auto* w = std::get_if<RawBlock>(&b)) out += "raw:" + w->provider;
    }
    out += "]";
  }
  return out;
}

// Goes through the program's own encoder, so the payload has the form rows are stored in. An empty
// list still gives a payload, which is not the same as passing none: the row "x" with blocks({})
// below stays out instead of falling back to its text.
Json blocks(std::vector<Block> list) { return blocks_payload_encode(list); }
}  // namespace

TEST(History, StoredRowsBecomeTurns) {
  struct Case {
    std::string what;
    std::vector<StoredMessage> rows;
    std::string turns;
  };
  // Two calls in one reply, so that a case can answer one and leave the other open: with a result
  // for b only, the next user turn reads "result:a!,result:b".
  const Json calls_ab = blocks({ToolUseBlock{"a", "x", Json::object()}, ToolUseBlock{"b", "y", Json::object()}});
  // In the fallback case the second block is a tool_result without its fields; that rejects the
  // whole list, so even the readable "ok" is dropped for the row's text. In the summary case row 4
  // covers ids up to 3, so rows 1 and 3 vanish. Rows 5 and 6 come later but carry 4.5 and the
  // string "6" where a whole number is needed, so they do not count, and the summary shares a user
  // turn with row 7.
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
      // A stopped request stays, with the stop spelled out: the next message, which joins the same user
      // turn, then does not read as a request to carry the stopped one out.
      {"a stopped request is marked as stopped before the next message",
       {row(1, "user", "delete the old files"), row(2, "stopped", "", Json{{"userRowId", 1}}), row(3, "user", "hi")},
       "U[text:delete the old files,text:" + std::string(kStoppedRequestNote) + ",text:hi]"},
      {"a stop during a call: the interrupted results, then the mark",
       {row(1, "user", "q"), row(2, "assistant", "", calls_ab), row(3, "stopped", ""), row(4, "user", "next")},
       "U[text:q]A[use:a,use:b]U[result:a!,result:b!,text:" + std::string(kStoppedRequestNote) + ",text:next]"},
      {"the mark speaks in its own words, whatever its row holds",
       {row(1, "user", "q"), row(2, "assistant", "a"), row(3, "user", "go"),
        row(4, "stopped", "typed", blocks({TextBlock{"other"}})), row(5, "user", "next")},
       "U[text:q]A[text:a]U[text:go,text:" + std::string(kStoppedRequestNote) + ",text:next]"},
      {"the last counting summary wins and replaces what it covers",
       {row(1, "user", "old"), row(2, "summary", "s", Json{{"summary", "first"}, {"upToId", 1}}),
        row(3, "user", "mid"), row(4, "summary", "s", Json{{"summary", "second"}, {"upToId", 3}}),
        row(5, "summary", "s", Json{{"summary", "bad"}, {"upToId", 4.5}}),
        row(6, "summary", "s", Json{{"summary", "bad"}, {"upToId", "6"}}), row(7, "user", "new")},
       "U[text:[Summary of the earlier conversation]\nsecond,text:new]"},
  };
  for (const Case& c : cases) EXPECT_EQ(picture(history_to_turns(c.rows)), c.turns) << c.what;

  // Turn 0 is the question, turn 1 the two calls, turn 2 the answers made up for them. The wording
  // is spelled out here because the picture shows just "!", and a changed constant should fail
  // this test.
  auto turns = history_to_turns({row(1, "user", "q"), row(2, "assistant", "", calls_ab)});
  EXPECT_EQ(std::get<ToolResultBlock>(turns[2].content[0]).content, "Interrupted before this tool ran.");
}

// The turns of rows written after a take, added to the turns of the rows before: whenever the shortcut is
// taken it must give exactly what turning every row again gives.
TEST(History, TurnsOfLaterRowsFollowTheEarlierOnesOrAreRefused) {
  // The fixed seed and the plain remainder give the same rows on every run and with every standard
  // library; the results of a library distribution could differ between them.
  std::mt19937 random(7);
  // Gives 0 to n - 1; n must be above zero.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<HistoryRow> rows;
    // One to ten rows. A list of one row has no split to try and adds nothing to the count.
    const int count = 1 + pick(10);
    for (int i = 1; i <= count; ++i) {
      const std::int64_t id = i;
      // Just three call ids, so that results often meet a call made earlier in the list, while
      // some have no call and some ids occur twice.
      const std::string call = "c" + std::to_string(pick(3));
      StoredMessage m;
      switch (pick(10)) {
        case 0: case 1: m = row(id, "user", "u" + std::to_string(id)); break;
        case 2: m = row(id, "assistant", "a" + std::to_string(id)); break;
        case 3: m = row(id, "assistant", "", blocks({TextBlock{"t"}, ToolUseBlock{call, "x", Json::object()}})); break;
        case 4: m = row(id, "tool", "", blocks({ToolResultBlock{call, "r", false}})); break;
        case 5: m = row(id, "notice", "n"); break;
        // Gives 0 to count + 1, while ids run from 1 to count: a summary may cover nothing, only
        // earlier rows, itself, or rows written after it.
        case 6: m = row(id, "summary", "s", Json{{"summary", "sum"}, {"upToId", pick(count + 2)}}); break;
        case 7: m = row(id, "assistant", " "); break;
        // Names the row just before, whatever its kind; for the first row that is 0, an id no row
        // has.
        case 8: m = row(id, "stopped", "", Json{{"userRowId", id - 1}}); break;
        default: m = row(id, "user", "", Json{{"cliTool", {}}}); break;
      }
      rows.push_back(history_row_decode(m));
    }
    const std::vector<ModelTurn> whole = history_turns(rows);
    // Every split that leaves at least one row on each side: four rows are tried with 1, 2 and 3
    // known.
    for (std::size_t known = 1; known < rows.size(); ++known) {
      // When the split falls between a call and its result, these turns already hold an
      // interrupted answer that the full conversion does not have. The shortcut has to refuse such
      // a split.
      std::vector<ModelTurn> turns = history_turns(std::vector<HistoryRow>(rows.begin(), rows.begin() + known));
      // Without an earlier turn there is no last one to hand over, and back() on an empty vector
      // is undefined.
      if (turns.empty()) continue;
      auto later = history_turns_after(rows, known, turns.back());
      // A refusal is accepted here without asking whether it was needed; the count after the loops
      // keeps a shortcut that refuses nearly everything from passing.
      if (!later) continue;
      ++taken;
      turns.insert(turns.end(), later->begin(), later->end());
      // The picture comes first because it makes a readable failure message; the full comparison
      // after it covers what the picture leaves out.
      ASSERT_EQ(picture(turns), picture(whole)) << "round " << round << ", " << known << " rows known";
      ASSERT_EQ(turns, whole);
    }
  }
  EXPECT_GT(taken, 1000);

  // The usual case: a finished reply, then the user's next message.
  const std::vector<HistoryRow> rows = {history_row_decode(row(1, "user", "q")), history_row_decode(row(2, "assistant", "a")),
                                        history_row_decode(row(3, "user", "next"))};
  // The 2 counts rows, not turns, and the turn passed is the one row 2 gives. Here a refusal fails
  // the test.
  const auto later = history_turns_after(rows, 2, ModelTurn{TurnRole::Assistant, {TextBlock{"a"}}});
  ASSERT_TRUE(later);
  EXPECT_EQ(picture(*later), "U[text:next]");
}

// A row read from its stored text decodes to exactly what the parsed row decodes to, whichever road the
// stored text takes: every block kind, keys in any order, escapes, text that is not valid UTF-8 or not
// JSON, values nested up to and past the parser's limit, unknown fields and large texts.
TEST(History, StoredTextDecodesAsTheParsedRow) {
  // nest(2) is "[[]]". The payload's object, its list and the block add three levels, so 124, 125
  // and 126 below reach 127, 128 and 129.
  const auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string big(200000, 'x');
  // Raw literals leave JSON escapes for the decoder to read, while the ordinary ones place exact
  // bytes in the text. The zero byte is appended as a std::string because a plain literal would
  // end there. Broken payloads need no expected value, so a new one is simply added to the list.
  const std::vector<std::string> payloads = {
      R"({"blocks":[{"t":"text","text":"hello"}]})",
      R"({"blocks":[]})",
      R"({"blocks":[{"t":"text","text":"q\"b\\s\/ \b\f\n\r\t \u00e9\u00E9 \ud83d\ude00 \u0000 \u20ac end"}]})",
      "{\"blocks\":[{\"t\":\"text\",\"text\":\"raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}]}",
      "{\"blocks\":[{\"t\":\"text\",\"text\":\"bad \xff\"}]}",
      "{\"blocks\":[{\"t\":\"text\",\"text\":\"overlong \xc0\x80\"}]}",
      "{\"blocks\":[{\"t\":\"text\",\"text\":\"surrogate \xed\xa0\x80\"}]}",
      "{\"blocks\":[{\"t\":\"text\",\"text\":\"cut \xe2\x82\"}]}",
      "{\"blocks\":[{\"t\":\"text\",\"text\":\"past \xf4\x90\x80\x80\"}]}",
      "{\"blocks\":[{\"t\":\"text\",\"text\":\"control \x01\"}]}",
      R"({"blocks":[{"t":"text","text":"lone \ud800"}]})",
      R"({"blocks":[{"t":"text","text":"lone \udc00"}]})",
      R"({"blocks":[{"t":"text","text":"half \ud800\u0041"}]})",
      R"({"blocks":[{"t":"text","text":"bad escape \x41"}]})",
      R"({"blocks":[{"t":"text","text":"short \u12"}]})",
      R"({"blocks":[{"text":"key order","t":"text"}]})",
      R"({"blocks":[{"t":"text","text":")" + big + R"("}]})",
      R"({"blocks":[{"id":"c1","input":{"a":[1,-2.5e3,1e400,18446744073709551615,-9223372036854775808],"s":"]}\"{["},"name":"read_file","t":"tool_use"}]})",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":"just text"}]})",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":12}, {"t":"tool_use","id":"c2","name":"n","input":null}]})",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":true}]})",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":01}]})",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":{"a":1,}}]})",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":{"a":"\ud800"}}]})",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n"}]})",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":)" + nest(124) + "}]}",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":)" + nest(125) + "}]}",
      R"({"blocks":[{"t":"tool_use","id":"c1","name":"n","input":)" + nest(126) + "}]}",
      R"({"blocks":[{"content":"out","id":"c1","is_error":false,"t":"tool_result"}]})",
      R"({"blocks":[{"content":"failed","id":"c1","is_error":true,"t":"tool_result"}]})",
      R"({"blocks":[{"content":"out","id":"c1","is_error":"true","t":"tool_result"}]})",
      R"({"blocks":[{"content":"out","id":"c1","t":"tool_result"}]})",
      R"({"blocks":[{"block":{"type":"thinking","thinking":"hm","signature":"x"},"provider":"anthropic","t":"raw"}]})",
      R"({"blocks":[{"t":"raw","provider":"anthropic","block":[1,{"b":[]}]}]})",
      R"({"blocks":[{"t":"text","text":"a","extra":1}]})",
      R"({"blocks":[{"t":"text","text":"a","text":"b"}]})",
      R"({"blocks":[{"t":"text","text":5}]})",
      R"({"blocks":[{"t":"picture","text":"a"}]})",
      R"({"blocks":[{"t":5,"text":"a"}]})",
      R"({"blocks":[{"text":"no tag"}]})",
      R"({"blocks":[{}]})",
      R"({"blocks":["text"]})",
      R"({"blocks":[{"t":"text","text":"a"},]})",
      R"({"blocks":[{"t":"text","text":"a"}],"cliTool":true})",
      R"({"blocks":[{"t":"text","text":"a"}],"blocks":[]})",
      R"({"blocks":{"t":"text","text":"a"}})",
      R"({"cliTool":{"name":"Bash"}})",
      R"({"other":1})",
      R"({})",
      R"(null)",
      R"([{"t":"text","text":"a"}])",
      R"("text")",
      R"(not json)",
      R"({"blocks":[{"t":"text","text":"a"}]} trailing)",
      R"({"blocks":[{"t":"text","text":"a"}]}})",
      R"({"blocks":[{"t":"text","text":"a"}])",
      " { \"blocks\" :\n[ {\t\"t\" : \"text\" , \"text\" : \"spaced\" } ] }\r\n ",
      R"({"blocks":[{"t":"text","text":"a"}]})" + std::string(1, '\0'),
      R"({"summary":"earlier talk","upToId":7})",
      R"({"summary":"earlier talk","upToId":"7"})",
      "",
  };
  const std::vector<std::string> roles = {"user", "assistant", "tool", "summary", "system", "stopped"};
  // The row's text matters when the payload gives no blocks, so a usable, a blank and an empty one
  // are tried.
  const std::vector<std::string> contents = {"typed text", "  \n ", ""};
  std::int64_t id = 0;
  const auto expect_same = [&](const std::string& role, const std::string& content,
                               const std::optional<std::string>& payload) {
    // Counts from 1, so a road that forgot to set the id would leave the default 0 and be noticed.
    ++id;
    const HistoryRow old_road = history_row_decode(
        row(id, role, content, payload ? json_parse(*payload) : std::nullopt));
    // This overload takes its row as an rvalue and may empty it, so it gets copies; the payload is
    // still needed for the message below.
    const HistoryRow text_road = history_row_decode(StoredMessageText{id, role, content, payload});
    // Cut short because one payload holds 200000 characters.
    const std::string where = role + " / " + (payload ? payload->substr(0, 120) : "no payload");
    // Compared field by field so that a failure names the field; a field added to HistoryRow needs
    // its own line here.
    EXPECT_EQ(text_road.id, old_road.id) << where;
    EXPECT_EQ(text_road.role, old_road.role) << where;
    EXPECT_EQ(text_road.blocks, old_road.blocks) << where;
    EXPECT_EQ(text_road.summary, old_road.summary) << where;
    EXPECT_EQ(text_road.summary_up_to, old_road.summary_up_to) << where;
  };
  for (const std::string& role : roles) {
    for (const std::string& content : contents) {
      // No payload at all is a separate case from the empty payload text at the end of the list.
      expect_same(role, content, std::nullopt);
      for (const std::string& payload : payloads) expect_same(role, content, payload);
    }
  }
  // Blocks as the program stores them, written by its own encoder, odd texts included.
  const std::vector<Block> written = {
      TextBlock{"line\nwith \"quotes\" and \\ and \x01 control and \xc3\xa9"},
      ToolUseBlock{"call_1", "run", Json{{"cmd", "ls -la"}, {"n", 3}, {"list", {1.5, nullptr, false}}}},
      ToolResultBlock{"call_1", "result text\t\xe2\x82\xac", true},
      RawBlock{"anthropic", Json{{"type", "redacted_thinking"}, {"data", "abc"}}},
  };
  expect_same("assistant", "", json_dump(blocks_payload_encode(written)));
}

/*
 * Hands telegram_updates_read_each whole answers with a damaged part and compares two lists: the
 * ids of the updates it read and the ids it passed over. A last loop covers texts without a
 * "result" array, which must give none.
 */
#include "gateway/telegram_updates.h"

#include <gtest/gtest.h>

namespace {
// An update whose text is `text` as it stands in the JSON (escapes included).
std::string update(int id, std::string_view text) {
  // Joined by hand so that broken escapes and control characters stay as they are. The update_id
  // comes first because telegram_first_update_id takes the first one it finds.
  return "{\"update_id\":" + std::to_string(id) + ",\"message\":{\"message_id\":" + std::to_string(id) +
         ",\"text\":\"" + std::string(text) + "\"}}";
}
}  // namespace

TEST(TelegramUpdatesReadEach, PassesOverOnlyTheUpdatesThatCannotBeRead) {
  struct Case {
    std::string name, body;
    std::vector<int> read;        // the update ids read, in order
    std::vector<int> unreadable;  // the ids passed over
  };
  // Commas, brackets and escaped quotes inside the text of update 2, and the "x]" of a
  // description, must not split or end anything. An unreadable element without an id appears in
  // neither list.
  const Case cases[] = {
      {"good, good, bad, good",
       R"({"ok":true,"result":[)" + update(1, "a") + "," + update(2, "b, [not] {a} \\\"bracket\\\"") + "," +
           update(3, "bad \\q escape") + "," + update(4, "d") + "]}",
       {1, 2, 4}, {3}},
      {"a control character inside a text", R"({"ok":true,"result":[)" + update(5, "tab\there") + "," + update(6, "ok") + "]}",
       {6}, {5}},
      {"nesting no reader takes",
       R"({"ok":true,"result":[{"update_id":7,"x":)" + std::string(200, '[') + std::string(200, ']') + "}," +
           update(8, "ok") + "]}",
       {8}, {7}},
      {"the answer cut short inside an update",
       R"({"ok":true,"result":[)" + update(9, "whole") + R"(,{"update_id":10,"message":{"text":"cut)", {9}, {10}},
      {"members before the result and blanks", " {\n \"ok\" : true , \"description\":\"x]\" , \"result\" : [ " +
                                                   update(11, "a") + " , " + update(12, "bad \\x") + " ] } ",
       {11}, {12}},
      {"an unreadable update without an id", R"({"ok":true,"result":[{"x":"\q"},)" + update(13, "a") + "]}", {13}, {}},
      {"no updates", R"({"ok":true,"result":[]})", {}, {}},
  };
  for (const Case& c : cases) {
    auto read = telegram_updates_read_each(c.body);
    ASSERT_TRUE(read) << c.name;
    std::vector<int> ids;
    for (const Json& u : read->updates) ids.push_back(u["update_id"].get<int>());
    EXPECT_EQ(ids, c.read) << c.name;
    // The table holds int and the result 64-bit ids, so the expected list is converted before the
    // comparison.
    EXPECT_EQ(std::vector<std::int64_t>(c.unreadable.begin(), c.unreadable.end()), read->unreadable) << c.name;
  }
  // None differs from the empty read of the "no updates" row: here no array was found, and in the
  // last text "result" is an object.
  for (const std::string bad : {"", "not json", "[1,2]", R"({"ok":false,"description":"x"})", R"({"result":{"a":1}})"})
    EXPECT_FALSE(telegram_updates_read_each(bad)) << bad;
}

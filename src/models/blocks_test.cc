/*
 * Checks how single blocks are read, with a table of JSON texts and the failures they should give,
 * and pins the exact text a payload is stored as. It also covers the joining of text blocks.
 */
#include "models/blocks.h"

#include <gtest/gtest.h>

TEST(Blocks, ReadOnlyWhatTheirKindDefines) {
  struct Case {
    const char* json;
    const char* error;  // null: reads
  };
  const Case cases[] = {
      {R"({"t":"text","text":"hi","extra":1})", nullptr},
      {R"({"text":"hi","t":"text"})", nullptr},
      {R"({"t":"tool_use","id":"a","name":"n","input":null})", nullptr},
      {R"({"t":"tool_result","id":"a","content":"c","is_error":false})", nullptr},
      {R"({"t":"raw","provider":"anthropic","block":{"type":"thinking"}})", nullptr},
      {R"({"t":"tool_result","id":"a","content":"c"})", "missing field `is_error`"},
      {R"({"t":"tool_result","id":"a","content":"c","is_error":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"t":"Text","text":"hi"})", "unknown variant `Text`"},
      {R"({"text":"hi"})", "missing field `t`"},
      {R"({"t":"tool_use","id":"a","input":{}})", "missing field `name`"},
      {R"(["t","text"])", "invalid type: sequence"},
  };
  for (const Case& c : cases) {
    // Each row must be valid JSON, since the parsed value is dereferenced directly; only
    // block_deserialize's own failures belong in the table.
    auto block = block_deserialize(*json_parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(block) << c.json << ": " << block.error();
      continue;
    }
    ASSERT_FALSE(block) << c.json;
    // Only the beginning is compared, so the row for "Text" can leave out the list of expected
    // kinds.
    EXPECT_TRUE(block.error().starts_with(c.error)) << c.json << " gave " << block.error();
  }
  auto dropped = block_deserialize(*json_parse(R"({"t":"text","text":"hi","extra":1})"));
  EXPECT_EQ(json_dump(block_to_json(*dropped)), R"({"t":"text","text":"hi"})") << "an unknown key is gone when written";
}

TEST(Blocks, PayloadIsStoredWithSortedKeys) {
  // The input's keys are given as z, a to show that sorting reaches nested objects as well.
  const std::vector<Block> blocks = {TextBlock{"a"}, ToolUseBlock{"id1", "grep", Json{{"z", 1}, {"a", 2}}},
                                     ToolResultBlock{"id1", "out", true}, RawBlock{"anthropic", Json{{"type", "x"}}}};
  EXPECT_EQ(json_dump(blocks_payload_encode(blocks)),
            R"({"blocks":[{"t":"text","text":"a"},{"id":"id1","input":{"a":2,"z":1},"name":"grep","t":"tool_use"},)"
            R"({"content":"out","id":"id1","is_error":true,"t":"tool_result"},)"
            R"({"block":{"type":"x"},"provider":"anthropic","t":"raw"}]})");
  EXPECT_EQ(message_text_parts(blocks), "a");
  // The tool result in between adds no separator of its own, and a text of one space is kept: "a",
  // "\n\n", " ".
  EXPECT_EQ(message_text_parts({TextBlock{"a"}, ToolResultBlock{}, TextBlock{" "}}), "a\n\n ");
}

/*
 * Pins down the JSON helpers: the wording of descriptions and reader errors, the exact bytes of
 * dumps, key order, and what the parser refuses. Dumps are compared with literal text or with the
 * library's own dump, so a change of a single byte shows. Both value types are covered: Json,
 * which sorts its keys, and OrderedJson, which keeps them as inserted.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The two limits cover both integer forms: the lowest signed value and an unsigned one that no
// int64 can hold.
TEST(Json, DescribeNamesTheKindAndValue) {
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {993, "integer `993`"},
      {-1, "integer `-1`"},
      {std::numeric_limits<std::int64_t>::min(), "integer `-9223372036854775808`"},
      {std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
      {993.0, "floating point `993.0`"},
      {-2.0, "floating point `-2.0`"},
      {0.5, "floating point `0.5`"},
      {-0.25, "floating point `-0.25`"},
      {"x", "string \"x\""},
      {"", "string \"\""},
      {"say \"hi\"\\\n\t", "string \"say \\\"hi\\\"\\\\\\n\\t\""},
      {"h\xC3\xA9", "string \"h\xC3\xA9\""},
      {Json::array({1, 2}), "sequence"},
      {Json::object({{"a", 1}}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_describe(c.value), c.text) << c.text;
}

// The form in the text decides, not the value: 993.0 stays floating point although it equals 993.
TEST(Json, DescribeReadsParsedNumbersByTheirForm) {
  EXPECT_EQ(json_describe(*json_parse("993.0")), "floating point `993.0`");
  EXPECT_EQ(json_describe(*json_parse("993")), "integer `993`");
  EXPECT_EQ(json_describe(*json_parse("-70000")), "integer `-70000`");
  EXPECT_EQ(json_describe(*json_parse("\"993\"")), "string \"993\"");
}

TEST(Json, ReaderMessages) {
  EXPECT_EQ(json_invalid_type(Json(993.0), "u16"), "invalid type: floating point `993.0`, expected u16");
  // 70000 is of the right kind but above 65535, the top of u16, hence "invalid value"; a float or
  // a string is of the wrong kind, hence "invalid type".
  EXPECT_EQ(json_invalid_value(Json(70000), "u16"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(json_invalid_type(Json("993"), "u16"), "invalid type: string \"993\", expected u16");
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split because "\xFFb" would be read as one longer hex escape. Key and value are
  // both invalid here, as each must be mended.
  const Json value = {{"k", "a\xFF" "b"}, {"\xC3", 1}};
  std::string text;
  ASSERT_NO_THROW(text = json_dump(value));
  EXPECT_EQ(text, "{\"k\":\"a\xEF\xBF\xBD" "b\",\"\xEF\xBF\xBD\":1}");
  EXPECT_TRUE(json_parse(text).has_value());

  // The first two bytes of a three-byte character: the cut sequence becomes one U+FFFD, not one
  // for each byte.
  OrderedJson ordered = {{"k", "\xE2\x82"}};
  ASSERT_NO_THROW(text = json_dump(ordered));
  EXPECT_EQ(text, "{\"k\":\"\xEF\xBF\xBD\"}");
  ASSERT_NO_THROW(json_dump_pretty(ordered));
}

// json_dump writes values itself; its text must stay the library's compact dump for every kind of value.
TEST(Json, DumpWritesWhatTheLibraryWrites) {
  // The length 4 is given because the text starts with a NUL, at which a plain C string would end.
  const std::string controls = std::string("\0\x01\x1f\x7f", 4) + "\b\f\n\r\t\"\\/";
  const std::vector<OrderedJson> cases = {
      nullptr, true, false, 0, -1, 42, INT64_MIN, INT64_MAX, UINT64_MAX, 0.5, -2.0, 1e100, 3.14159e-7, 1e-320,
      "", "plain", controls, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 text", "a\xFF" "b", "\xE2\x82",
      OrderedJson::array(), OrderedJson::object(), {{"z", 1}, {"a", {1, "two", nullptr, {{"x", OrderedJson::array()}}}}},
      {{"\xC3", controls}, {controls, OrderedJson::object()}},
      OrderedJson::binary({1, 2, 3}),
  };
  for (const OrderedJson& value : cases) {
    // Indent -1 means compact, and false leaves characters beyond ASCII unescaped.
    EXPECT_EQ(json_dump(value), value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)) << value.type_name();
    // The conversion re-sorts the keys, so the same case also runs through the other value type.
    const Json sorted = value;
    EXPECT_EQ(json_dump(sorted), sorted.dump(-1, ' ', false, Json::error_handler_t::replace)) << value.type_name();
  }
}

// The space after the comma and "b" before "a" would both be lost if the raw text were parsed and
// written again.
TEST(Json, RawTextIsWrittenAsItStandsAtAnyDepth) {
  const OrderedJson raw = json_raw(R"([{"b":1, "a":[true]}])");
  EXPECT_EQ(json_dump(raw), R"([{"b":1, "a":[true]}])");
  EXPECT_EQ(json_dump(OrderedJson{{"id", 7}, {"ok", raw}}), R"({"id":7,"ok":[{"b":1, "a":[true]}]})");
  std::string envelope = R"({"value":)";
  json_dump_append(envelope, raw);
  EXPECT_EQ(envelope, R"({"value":[{"b":1, "a":[true]}])");
  // Raw text must not be confused with ordinary binary values: subtype 7 still gives the library's
  // bytes-and-subtype object, and its raw size below is 0.
  EXPECT_EQ(json_dump(OrderedJson::binary({1, 2}, 7)), R"({"bytes":[1,2],"subtype":7})") << "other binary values as before";
  // 21 is the length of the raw text itself, its one space included.
  EXPECT_EQ(json_raw_size(raw), 21u);
  EXPECT_EQ(json_raw_size(OrderedJson::binary({1, 2}, 7)), 0u);
  EXPECT_EQ(json_raw_size(OrderedJson("[1]")), 0u);
}

TEST(Json, FreeFormValuesSortKeysByBytesAtEveryDepth) {
  Json value = Json::object();
  value["b"] = 1;
  value["\xC3\xA9"] = 2;  // é: its first byte is above every ASCII byte
  value["B"] = 3;
  // In bytes "Z" is 0x5A, "_" 0x5F and "z" 0x7A, so the underscore falls between the cases.
  value["a"] = {{"z", 1}, {"Z", 2}, {"_", 3}};
  value["z"] = nullptr;
  EXPECT_EQ(json_dump(value), "{\"B\":3,\"a\":{\"Z\":2,\"_\":3,\"z\":1},\"b\":1,\"z\":null,\"\xC3\xA9\":2}");
}

TEST(Json, OrderedValuesKeepDeclarationOrderUntilSorted) {
  OrderedJson record;
  record["name"] = "n";
  record["id"] = 1;
  record["inner"] = {{"y", 1}, {"x", 2}};
  EXPECT_EQ(json_dump(record), "{\"name\":\"n\",\"id\":1,\"inner\":{\"y\":1,\"x\":2}}");
  // Sorting reaches the inner object as well: "x" now comes before "y".
  EXPECT_EQ(json_dump(json_sorted(record)), "{\"id\":1,\"inner\":{\"x\":2,\"y\":1},\"name\":\"n\"}");
}

TEST(Json, ParseAcceptsOneValueOnly) {
  EXPECT_EQ(json_parse(" {\"a\": [1, 2.5]} "), Json({{"a", {1, 2.5}}}));
  // "1 2" fails for its second value and "[1,]" for the trailing comma; the lone 0xFF byte shows
  // that this parser does not mend text.
  for (std::string_view bad : {"", "{", "1 2", "{\"a\":}", "nul", "\"\xFF\"", "[1,]"})
    EXPECT_FALSE(json_parse(bad).has_value()) << bad;
}

TEST(Json, ParseRefusesNestingPastTheBoundButNotBracketsInStrings) {
  // Depth 2 with square brackets gives "[[]]", so `depth` is exactly the number of open levels.
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(json_parse(nested(kJsonMaxDepth, '[', ']')));
  EXPECT_FALSE(json_parse(nested(kJsonMaxDepth + 1, '[', ']')));
  EXPECT_FALSE(json_parse(nested(10000, '[', ']'))) << "ten thousand levels must be refused, not recursed into";
  std::string objects;
  // Well-formed objects, 200 deep, so only the depth can be the reason for the refusal.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  objects += "1" + std::string(200, '}');
  EXPECT_FALSE(json_parse(objects));
  // Brackets inside strings, escaped quotes included, do not count as nesting.
  const std::string in_string = "{\"x\": \"\\\"" + std::string(500, '[') + "\"}";
  ASSERT_TRUE(json_parse(in_string));
  // One escaped quote and 500 brackets make 501 characters.
  EXPECT_EQ((*json_parse(in_string))["x"].get<std::string>().size(), 501u);

  // "{{" is also a syntax error, yet the depth is the reason given, so the bound takes precedence
  // over the parser's own message.
  EXPECT_EQ(json_parse_or_reason(nested(10000, '{', '}')).error(), kJsonTooDeep);
  EXPECT_TRUE(json_parse_or_reason("{").error().starts_with("[json.exception.parse_error"));
  EXPECT_EQ(json_parse_or_reason("[1]"), Json({1}));
}

}  // namespace

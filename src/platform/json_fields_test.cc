/*
 * Checks the field readers against one object whose fields each stand for a kind of value, with
 * keys that are not in it and an array as the input.
 */
#include "platform/json_fields.h"

#include <gtest/gtest.h>

TEST(JsonFields, ReadsTextFlagsCountsAndIntegersByTheirRules) {
  Json input = Json::parse(R"({"s":"x","n":5,"neg":-3,"frac":2.5,"exp":1e3,"five":5.0,"numstr":"7","t":true,
                               "one":1,"tstr":"true","null":null,"arr":[1],"blank":"  ","zero":0,
                               "huge":18446744073709551615})");
  EXPECT_EQ(json_str_arg(input, "s"), "x");
  for (const char* key : {"n", "null", "arr", "missing"}) EXPECT_EQ(json_str_arg(input, key), "") << key;
  EXPECT_EQ(json_str_arg(Json::array({1}), "s"), "");

  EXPECT_TRUE(json_flag_arg(input, "t"));
  for (const char* key : {"one", "tstr", "missing"}) EXPECT_FALSE(json_flag_arg(input, key)) << key;

  EXPECT_EQ(json_count_arg(input, "n"), 5u);
  EXPECT_EQ(json_count_arg(input, "zero"), 0u);
  // "five" is 5.0 and "exp" is 1e3: whole in value, but floating point in form, so no count.
  for (const char* key : {"neg", "frac", "exp", "five", "numstr", "missing"})
    EXPECT_FALSE(json_count_arg(input, key)) << key;

  EXPECT_EQ(json_int_arg(input, "neg"), -3);
  // "huge" is 2^64 - 1, above INT64_MAX, and must not wrap to a negative number.
  for (const char* key : {"frac", "numstr", "huge"}) EXPECT_FALSE(json_int_arg(input, key)) << key;
  EXPECT_FALSE(json_nonblank_str_arg(input, "blank"));
  EXPECT_EQ(json_nonblank_str_arg(Json{{"s", " a b "}}, "s"), "a b");
}

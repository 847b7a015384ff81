/*
 * Table-driven checks of the glob translation. The first test compiles tool globs and matches them
 * against whole paths; the second compares the exact RE2 text produced for ignore-file globs, so
 * an equivalent translation that is written differently fails it.
 */
#include "tools/glob_pattern.h"

#include <gtest/gtest.h>

TEST(GlobPattern, ToolGlobsMatchWholeDisplayPaths) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  } cases[] = {
      {"*.rs", "main.rs", true},          {"*.rs", "src/main.rs", true},       {"*.rs", "main.rsx", false},
      {"src/**/*.ts", "src/a.ts", true},  {"src/**/*.ts", "src/a/b/c.ts", true}, {"src/**/*.ts", "lib/a.ts", false},
      {"**", "a/b", true},                {"?.c", "a.c", true},                {"?.c", "ab.c", false},
      {"[ab].c", "b.c", true},            {"[!ab].c", "b.c", false},           {"[!ab].c", "c.c", true},
      {"{x,y/z}.c", "y/z.c", true},       {"{x,y}.c", "w.c", false},           {"\\*.c", "*.c", true},
      {"\\*.c", "a.c", false},            {"A.c", "a.c", false},               {"a+(b).c", "a+(b).c", true},
      {"é*.txt", "été.txt", true},        {"[]].c", "].c", true},
  };
  for (const Case& c : cases) {
    auto m = glob_compile(c.glob);
    ASSERT_TRUE(m) << c.glob << ": " << m.error();
    EXPECT_EQ(m->matches(c.path), c.match) << c.glob << " ~ " << c.path;
  }
  // An unclosed class, an unclosed brace and a backslash with nothing after it must each be
  // refused, with the prefix in front of the reason.
  for (const char* bad : {"[ab", "{a,b", "a\\"}) EXPECT_TRUE(glob_compile(bad).error().starts_with("Invalid glob: ")) << bad;
}

TEST(GlobPattern, IgnoreGlobsKeepStarsInsideOneFolder) {
  struct Case {
    const char* glob;
    const char* regex;
  } cases[] = {
      {"*.log", "[^/]*\\.log"},
      {"**/gen/**", "(?:.*/)?gen\\/.*"},
      {"a/**/b", "a\\/(?:.*/)?b"},
      {"a**b", "a[^/]*b"},
      {"[!x]", "[^x/]"},
  };
  // "a**b" is the telling row: two stars inside a component act as one star.
  for (const Case& c : cases) EXPECT_EQ(*glob_to_regex(c.glob, GlobFlavor::Ignore), c.regex) << c.glob;
}

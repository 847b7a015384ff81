/*
 * Checks path handling at three levels: the lexical helpers on plain text, tool_path_arg against a
 * fixed working folder, and the inside or outside verdict on real links in a temporary folder. The
 * first two need no files, because the part of a path that does not exist is resolved lexically.
 * The link test builds a small tree first and then asks about the same names with both values of
 * LinkUse.
 */
#include "tools/tool_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(ToolPaths, NormalisesLexically) {
  struct Case {
    const char* in;
    // The cases with more ".." than folders show that the surplus is dropped, for absolute and
    // relative paths alike.
    const char* out;
  } cases[] = {{"/home/u/p/./a//b/", "/home/u/p/a/b"}, {"/..", "/"}, {"/../..", "/"}, {"/a/../../b", "/b"},
               {"a/../../b", "b"}, {"/", "/"}};
  for (const Case& c : cases) EXPECT_EQ(path_normalize(c.in), c.out) << c.in;
  EXPECT_TRUE(path_under("/home/u/p/x", "/home/u/p"));
  EXPECT_TRUE(path_under("/home/u/p", "/home/u/p"));
  // "/home/u/p" is a prefix of "/home/u/project" as text, but "p" and "project" differ as
  // components.
  EXPECT_FALSE(path_under("/home/u/project", "/home/u/p"));
  EXPECT_TRUE(path_under("/etc", "/"));
}

// Covers joining, trimming and the error texts. "~" is an ordinary folder name here and is not
// expanded, and a number in place of the text counts as no path. "/etc/hosts" is outside when no
// folder is open, but inside when the folder is "/".
TEST(ToolPaths, ResolvesAgainstTheWorkingFolder) {
  std::optional<std::string> wd = "/home/u/p";
  struct Case {
    std::optional<std::string> workdir;
    Json input;
    PathArg kind;
    std::string expected;  // path, or "!" + error
    bool outside;
  } cases[] = {
      {wd, {{"path", "../x"}}, PathArg::Required, "/home/u/x", true},
      {wd, {{"path", "a/../../p/x"}}, PathArg::Required, "/home/u/p/x", false},
      {wd, {{"path", "/home/u/p/../p2"}}, PathArg::Required, "/home/u/p2", true},
      {wd, {{"path", " /home/u/p/./a//b/ "}}, PathArg::Required, "/home/u/p/a/b", false},
      {wd, {{"path", "~/x"}}, PathArg::Required, "/home/u/p/~/x", false},
      {wd, Json::object(), PathArg::MayBeEmpty, "/home/u/p", false},
      {wd, {{"path", "  "}}, PathArg::Required, "!path is required", false},
      {wd, {{"path", 5}}, PathArg::Required, "!path is required", false},
      {std::nullopt, Json::object(), PathArg::MayBeEmpty, "!No working folder is open. Pass an absolute path.", false},
      {std::nullopt, {{"path", "a"}}, PathArg::Required, "!No working folder is open. Use an absolute path.", false},
      {std::nullopt, {{"path", "/etc/hosts"}}, PathArg::Required, "/etc/hosts", true},
      {std::string("/"), {{"path", "/etc/hosts"}}, PathArg::Required, "/etc/hosts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_dump(c.input));
    auto got = tool_path_arg(c.workdir, c.input, "path", c.kind);
    // A leading "!" marks a case that must fail with the rest as its message; `outside` is not
    // looked at there.
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->path, c.expected);
      EXPECT_EQ(got->outside, c.outside);
    }
  }
}

// A link inside the working folder that points elsewhere leads outside, for paths that exist and for new
// files below it; the link itself stays inside for the tools that act on the link.
TEST(ToolPaths, LinksAreJudgedWhereTheyLead) {
  TempDir root;
  fs::path wd = root.path() / "work";
  fs::create_directories(wd / "sub");
  fs::create_directories(root.path() / "elsewhere");
  // "out" leads out of the working folder and "in" to a folder within it, so that being a link is
  // not by itself what makes a path outside.
  fs::create_directory_symlink(root.path() / "elsewhere", wd / "out");
  fs::create_directory_symlink(wd / "sub", wd / "in");
  // Links whose targets do not exist yet: a file written through them would land where they point.
  fs::create_symlink(root.path() / "elsewhere" / "new.txt", wd / "dangling");
  // A relative target starts at the folder holding the link: from work/sub, ".." twice reaches the
  // root of the tree, so the link leads to nowhere/deep beside work.
  fs::create_symlink("../../nowhere/deep", wd / "sub" / "dangling-dir");
  // Missing as well, but the target work/sub/not-yet would be created inside.
  fs::create_symlink("sub/not-yet", wd / "dangling-in");
  std::optional<std::string> workdir = wd.string();
  // "out" and "dangling" appear with both uses: followed they lead outside, while the link as an
  // entry of the working folder is inside.
  struct Case {
    const char* path;
    LinkUse use;
    bool outside;
  } cases[] = {
      {"out/new/file.txt", LinkUse::Target, true}, {"out", LinkUse::Target, true}, {"out", LinkUse::Itself, false},
      {"in/x", LinkUse::Target, false},            {"sub/../x", LinkUse::Target, false},
      {"missing/deeper", LinkUse::Target, false},
      {"dangling", LinkUse::Target, true},         {"dangling", LinkUse::Itself, false},
      {"sub/dangling-dir/x", LinkUse::Target, true}, {"dangling-in", LinkUse::Target, false},
  };
  for (const Case& c : cases) {
    auto got = tool_path_arg(workdir, Json{{"path", c.path}}, "path", PathArg::Required, c.use);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->outside, c.outside) << c.path;
    EXPECT_EQ(got->path, path_normalize(wd.string() + "/" + c.path)) << "the tool works on the lexical path";
  }
  // A working folder reached through a link holds what lies in its target.
  fs::create_directory_symlink(wd, root.path() / "alias");
  // As text, the path through work is not under alias. The two meet once the working folder's own
  // link is resolved to work.
  auto via_alias = tool_path_arg(std::string((root.path() / "alias").string()), Json{{"path", (wd / "sub").string()}},
                                 "path", PathArg::Required);
  ASSERT_TRUE(via_alias);
  EXPECT_FALSE(via_alias->outside);
}

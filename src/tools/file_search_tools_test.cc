/*
 * Checks glob, grep and folder listing on temporary trees, with git and ripgrep as the measure of
 * which files and lines are right. The SearchTree fixture builds one repository per test; helpers
 * run shell commands in it and split the output into lines, which are compared with what the
 * functions under test return. Both programs must be installed for those comparisons to hold. The
 * tests outside the fixture call neither and check fixed answers instead: limits, ordering, error
 * prefixes and entries that must not be waited on.
 */
#include "tools/file_search_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/pipe_watchdog.h"
#include "support/temp_dir.h"
#include "tools/file_walk.h"

namespace fs = std::filesystem;

namespace {
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Single quotes stop the shell from expanding anything; a quote inside the text closes the string,
// adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A final line feed ends the last line and does not start another: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The exit status is dropped, so a command that fails yields whatever it printed, often an empty
// list.
std::vector<std::string> command_lines(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  return text_lines(text);
}

// A git repository with nested ignore files, hidden entries, links, binary and large files.
class SearchTree : public testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "repo";
    fs::create_directories(root);
    ASSERT_EQ(std::system(("git -C " + quoted(root.string()) + " init -q").c_str()), 0);
    // Each rule has a file to catch and mostly a near miss: keep.log is taken back by the later
    // negation, src/rootonly.txt escapes the anchored rule, and doc10.md has one character too
    // many for "doc?.md".
    put(root / ".gitignore", "build/\n*.log\n!keep.log\n/rootonly.txt\ndoc?.md\n**/gen/**\n");
    put(root / ".git/info/exclude", "excluded.txt\n");
    put(root / "src/main.rs", "fn main() {\n    let x = 1;   \n}\n");
    put(root / "src/lib.rs", "pub fn lib() {}\n// TODO: more\n");
    put(root / "src/app.ts", "export const main = 1;\n");
    put(root / "src/deep/x/y.ts", "const main = 'deep';\n");
    put(root / "src/gen/z.ts", "main generated\n");
    put(root / "src/.hidden.rs", "fn main() {}\n");
    put(root / ".hiddendir/a.rs", "fn main() {}\n");
    put(root / "build/out.rs", "fn main() {}\n");
    put(root / "a.log", "main log\n");
    put(root / "keep.log", "main kept\n");
    put(root / "rootonly.txt", "main\n");
    put(root / "src/rootonly.txt", "main anchored elsewhere\n");
    put(root / "excluded.txt", "main\n");
    put(root / "doc1.md", "main\n");
    put(root / "doc10.md", "main doc\n");
    put(root / "sub/.gitignore", "*.tmp\n!important.tmp\nnested/\n");
    // Git does not read .ignore, so secret.txt is the one file that git and the walk judge
    // differently.
    put(root / "sub/.ignore", "secret*\n");
    put(root / "sub/x.tmp", "main\n");
    put(root / "sub/important.tmp", "main important\n");
    put(root / "sub/nested/f.rs", "fn main() {}\n");
    put(root / "sub/secret.txt", "main\n");
    put(root / "sub/plain.txt", "MAIN upper\nmain lower\n");
    put(root / "ünï.rs", "fn main() {}\n");
    // The explicit length of 11 (4 + 1 + 6) keeps the NUL and what follows; without it the string
    // would end after "main".
    put(root / "bin.dat", std::string("main\0binary", 11));
    // At 2,200,005 bytes this is over 2 MiB (2,097,152), and its first line would match "main", so
    // only the size keeps it out of the grep results.
    put(root / "huge.txt", "main\n" + std::string(2'200'000, 'x'));
    fs::create_directory_symlink(root / "src", root / "link");
    fs::create_symlink(root / "src/main.rs", root / "linkfile.rs");
  }

  // Running inside the root makes the printed paths relative, like the display names of the walk.
  // A user's own ripgrep settings are shut out, and sorting makes the output order repeatable.
  std::vector<std::string> rg(const std::string& args) {
    return command_lines("cd " + quoted(root.string()) + " && rg --no-config --sort path " + args + " 2>/dev/null");
  }

  // The files ripgrep walks. Its -g globs override ignore rules, so their answers are taken only where
  // they fall among these; files over our 2 MiB limit are not searched by us.
  bool rg_walks(const std::string& display) {
    // Filled on the first question and then reused. The tree must not change between calls within
    // a test, or the answers go stale.
    if (walked_by_rg.empty())
      for (std::string& f : rg("--files")) walked_by_rg.insert(std::move(f));
    return walked_by_rg.contains(display);
  }

  std::set<std::string> walked_by_rg;

  TempDir dir;
  fs::path root;
};
}  // namespace

TEST_F(SearchTree, WalkAgreesWithGitOnIgnoredFiles) {
  std::set<std::string> walked;
  for (const WalkedFile& f : walk_files(root.string())) walked.insert(f.display);
  std::vector<std::string> candidates;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) {
      // Keeps the iteration out of .git and .hiddendir, whose files have ordinary names and would
      // otherwise become candidates.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // The link test is needed because is_regular_file follows links, so linkfile.rs would pass as
    // a regular file.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    candidates.push_back(fs::relative(it->path(), root).string());
  }
  std::string args;
  for (const std::string& c : candidates) args += " " + quoted(c);
  // check-ignore prints back only those of the given paths that are ignored, so a candidate absent
  // from its output is one git keeps.
  std::vector<std::string> ignored = command_lines("git -C " + quoted(root.string()) + " check-ignore" + args);
  std::set<std::string> ignored_set(ignored.begin(), ignored.end());
  for (const std::string& c : candidates) {
    bool git_ignores = ignored_set.contains(c);
    bool dot_ignores = c == "sub/secret.txt";
    EXPECT_EQ(walked.contains(c), !git_ignores && !dot_ignores) << c;
  }
  // The fixture leaves 12 files after all rules. This bound stops the test from passing on an
  // empty walk with no candidates to compare.
  EXPECT_GE(walked.size(), 10u);
  std::vector<std::string> by_rg = rg("--files");
  EXPECT_EQ(walked, std::set<std::string>(by_rg.begin(), by_rg.end()));
  // Hidden and linked entries were left out of the candidates, so the loop above says nothing
  // about them.
  for (const char* never : {"src/.hidden.rs", ".hiddendir/a.rs", "link/main.rs", "linkfile.rs", "sub/.ignore"})
    EXPECT_FALSE(walked.contains(never)) << never;
}

TEST_F(SearchTree, GitignoreNeedsARepositoryButDotIgnoreDoesNot) {
  // Without .git the .gitignore files lose their force, provided no folder above the temporary one
  // is itself in a repository.
  fs::remove_all(root / ".git");
  std::set<std::string> walked;
  for (const WalkedFile& f : walk_files(root.string())) walked.insert(f.display);
  EXPECT_TRUE(walked.contains("build/out.rs"));
  EXPECT_TRUE(walked.contains("a.log"));
  EXPECT_FALSE(walked.contains("sub/secret.txt"));
  // Starting below the folder that holds the .ignore file: its rules still apply.
  std::vector<WalkedFile> below = walk_files((root / "sub").string());
  // Display names are relative to the start, so the file would appear here without its "sub/"
  // prefix.
  for (const WalkedFile& f : below) EXPECT_NE(f.display, "secret.txt");
}

TEST_F(SearchTree, GlobMatchesRipgrepFiles) {
  for (const char* pattern : {"*.rs", "src/**/*.ts", "**/*.md", "*.{ts,log}", "sub/*", "*"}) {
    SCOPED_TRACE(pattern);
    std::vector<std::string> oracle;
    for (std::string& f : rg(std::string("--files -g ") + quoted(pattern)))
      if (rg_walks(f)) oracle.push_back(std::move(f));
    // Sorted again as whole strings, because the comparison below also checks the order of the
    // answer.
    std::sort(oracle.begin(), oracle.end());
    auto ours = glob_files(root.string(), pattern);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(text_lines(*ours), oracle);
  }
  // Finding nothing, even in a missing folder, is a normal answer with a message; only a malformed
  // glob is an error.
  EXPECT_EQ(*glob_files(root.string(), "*.none"), "(no files matched)");
  EXPECT_EQ(*glob_files((root / "missing").string(), "*"), "(no files matched)");
  EXPECT_TRUE(glob_files(root.string(), "[a").error().starts_with("Invalid glob: "));
  EXPECT_TRUE(glob_files(root.string(), "{a,b").error().starts_with("Invalid glob: "));
}

TEST_F(SearchTree, GrepMatchesRipgrepLines) {
  // One query in two forms: the arguments for grep_files and the same request for ripgrep. rg_args
  // goes into the shell as it stands, so it must carry its own quotes.
  struct Case {
    const char* pattern;
    bool case_insensitive;
    std::optional<std::string> glob;
    const char* rg_args;
  } cases[] = {
      {"main", false, std::nullopt, "-n main"},
      {"MAIN", true, std::nullopt, "-n -i MAIN"},
      {"^fn \\w+", false, std::nullopt, "-n '^fn \\w+'"},
      {"main", false, std::string("*.rs"), "-n -g '*.rs' main"},
      {"main", false, std::string("src/**/*.ts"), "-n -g 'src/**/*.ts' main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rg_args);
    auto ours = grep_files(root.string(), c.pattern, c.glob, c.case_insensitive);
    ASSERT_TRUE(ours) << ours.error();
    std::vector<std::string> expected;
    for (std::string line : rg(std::string("--no-heading --color never ") + c.rg_args)) {
      // ripgrep writes "path:n:text"; ours puts a blank after the second colon and drops trailing blanks.
      std::size_t second = line.find(':', line.find(':') + 1);
      // Splitting at the first two colons relies on no fixture name containing one.
      // "sub/plain.txt:1:MAIN upper" gives the file "sub/plain.txt" and is expected as
      // "sub/plain.txt:1: MAIN upper".
      std::string file = line.substr(0, line.find(':'));
      if (!rg_walks(file) || file == "huge.txt") continue;
      std::string text = line.substr(second + 1);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      expected.push_back(line.substr(0, second + 1) + " " + text);
    }
    EXPECT_EQ(text_lines(*ours), expected);
  }
}

TEST_F(SearchTree, GrepOneFileLimitsAndBadPatterns) {
  // When the start is a file, the name shown is its last component. The four leading blanks stay
  // after the separator, while the three trailing ones are dropped.
  EXPECT_EQ(*grep_files((root / "src/main.rs").string(), "let", std::nullopt, false), "main.rs:2:     let x = 1;\n");
  EXPECT_EQ(*grep_files(root.string(), "nothing-like-this", std::nullopt, false), "(no matches)");
  EXPECT_EQ(*grep_files((root / "missing").string(), "x", std::nullopt, false), "(no matches)");
  // An empty pattern matches each line, but adds no third line after the final line feed.
  EXPECT_EQ(*grep_files((root / "src/lib.rs").string(), "", std::nullopt, false), "lib.rs:1: pub fn lib() {}\nlib.rs:2: // TODO: more\n");
  EXPECT_EQ(*grep_files((root / "src/lib.rs").string(), "(?<word>TODO)", std::nullopt, false), "lib.rs:2: // TODO: more\n");
  // An empty line is found where it is, and the end of a text that ends with a line feed is no line.
  put(dir.path() / "blank.txt", "a\n\nb\n");
  EXPECT_EQ(*grep_files((dir.path() / "blank.txt").string(), "^$", std::nullopt, false), "blank.txt:2: \n");
  EXPECT_EQ(*grep_files((dir.path() / "blank.txt").string(), "^", std::nullopt, false),
            "blank.txt:1: a\nblank.txt:2: \nblank.txt:3: b\n");
  EXPECT_TRUE(grep_files(root.string(), "(", std::nullopt, false).error().starts_with("Invalid regex: "));
  // The syntax is valid and each count is within RE2's repeat limit of 1000, so the refusal has to
  // come from the size of the compiled pattern.
  EXPECT_TRUE(grep_files(root.string(), "\\pN{1000}[\\w\\W]{1000}", std::nullopt, false).error().starts_with("Invalid regex: "));
  // With both arguments malformed, the regex error is the one reported.
  EXPECT_TRUE(grep_files(root.string(), "(", std::string("[x"), false).error().starts_with("Invalid regex: "));
  EXPECT_TRUE(grep_files(root.string(), "x", std::string("[x"), false).error().starts_with("Invalid glob: "));

  fs::path many = dir.path() / "many";
  std::string body;
  // Two files of 150 matches make 300, so the limit of 200 falls inside the second: all of a.txt,
  // then the first 50 lines of b.txt. Each line is 404 characters, long enough to be cut.
  for (int i = 0; i < 150; ++i) body += "hit " + std::string(400, 'y') + "\n";
  put(many / "a.txt", body);
  put(many / "b.txt", body);
  auto limited = grep_files(many.string(), "hit", std::nullopt, false);
  std::vector<std::string> lines = text_lines(*limited);
  // 200 matches plus the closing notice.
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[149].substr(0, 12), "a.txt:150: h");
  EXPECT_EQ(lines[150].substr(0, 10), "b.txt:1: h");
  EXPECT_EQ(lines[199].size(), std::string("b.txt:50: ").size() + 300) << "lines are cut at 300 characters";
  EXPECT_EQ(lines[200], "… (stopped at 200 matches; narrow the pattern)");
}

TEST(RegexRewrite, NamedGroupsOnly) {
  EXPECT_EQ(regex_named_groups_rewrite("(?<y>\\d+)-(?P<m>x)"), "(?P<y>\\d+)-(?P<m>x)");
  // Look-behinds, an escaped parenthesis and the same characters inside a bracket class are not
  // named groups and must come through unchanged.
  EXPECT_EQ(regex_named_groups_rewrite("(?<=a)(?<!b)\\(?<c[(?<]"), "(?<=a)(?<!b)\\(?<c[(?<]");
}

TEST(ListDir, SortsFoldersFirstAndBounds) {
  TempDir dir;
  put(dir.path() / "b.txt", "bb");
  put(dir.path() / "A", "");
  put(dir.path() / "a.md", "a");
  put(dir.path() / ".hidden", "h");
  fs::create_directory(dir.path() / "Zeta");
  fs::create_directory_symlink(dir.path() / "Zeta", dir.path() / "zlink");
  // The size of a symbolic link is the length of its target path. zlink is expected among the
  // files with that size, although it points to a folder.
  std::string link_size = std::to_string((dir.path() / "Zeta").string().size());
  // Names are in byte order, so "A" comes before "a.md". Hidden entries are listed here, unlike in
  // the walk.
  EXPECT_EQ(*list_dir(dir.path().string()),
            "Zeta/\n.hidden  (1 B)\nA  (0 B)\na.md  (1 B)\nb.txt  (2 B)\nzlink  (" + link_size + " B)\n");
  EXPECT_EQ(*list_dir((dir.path() / "Zeta").string()), "(empty folder)\n");
  EXPECT_TRUE(list_dir((dir.path() / "none").string()).error().starts_with("Cannot list "));

  for (int i = 0; i < 503; ++i) put(dir.path() / "Zeta" / ("f" + std::to_string(1000 + i)), "");
  std::vector<std::string> lines = text_lines(*list_dir((dir.path() / "Zeta").string()));
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_EQ(lines.back(), "… 3 more");
}

TEST(GlobFiles, StopsAt500) {
  TempDir dir;
  // The files are spread over seven subfolders, so "*.c" finds them only because a star in a tool
  // glob also crosses "/".
  for (int i = 0; i < 520; ++i) put(dir.path() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".c"), "");
  std::vector<std::string> lines = text_lines(*glob_files(dir.path().string(), "*.c"));
  ASSERT_EQ(lines.size(), 501u);
  // The last line is the notice, not a path, so it is left out of the order check.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end() - 1));
  EXPECT_EQ(lines.back(), "… (stopped at 500 results; narrow the pattern)");
}

// A pipe or a device among the files, or named itself, is skipped without being waited on.
TEST(GrepFiles, SkipsPipesAndDevicesWithoutBlocking) {
  TempDir dir;
  put(dir.path() / "a.txt", "hello\n");
  const fs::path pipe = dir.path() / "pipe.txt", device = dir.path() / "zero.txt";
  // Opening a pipe for reading normally waits for a writer, and none is started here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Making a device node needs the privilege; where it is missing only the pipe is tried.
  std::vector<fs::path> odd{pipe};
  if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) odd.push_back(device);
  PipeWatchdog watchdog(pipe);
  // The second alternative lets a NUL byte match too, so anything read from the odd entries could
  // add to the one line expected.
  EXPECT_EQ(*grep_files(dir.path().string(), "hello|\\x00", std::nullopt, false), "a.txt:1: hello\n");
  for (const fs::path& entry : odd) EXPECT_EQ(*grep_files(entry.string(), "x", std::nullopt, false), "(no matches)") << entry;
  EXPECT_FALSE(watchdog.rescued());
}

#include "tools/file_edit_tools.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "storage/secret_store.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace {
void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string get(const std::filesystem::path& path) { return *file_read_bytes(path.string()); }

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{:>6}\t{}\n", i, i);
  return out;
}
}  // namespace

TEST(ReadFile, WindowsAndNotes) {
  TempDir dir;
  std::string lines;
  for (int i = 1; i <= 2500; ++i) lines += std::to_string(i) + "\n";
  auto big = (dir.path() / "big.txt").string();
  put(big, lines);
  EXPECT_EQ(*read_file(big, std::nullopt, std::nullopt), numbered(1, 2000) + "… 500 more lines (use offset 2001)\n");
  EXPECT_EQ(*read_file(big, 2001, std::nullopt), numbered(2001, 2500));
  EXPECT_EQ(*read_file(big, 0, 0), numbered(1, 1) + "… 2499 more lines (use offset 2)\n");
  EXPECT_EQ(*read_file(big, 3000, 5000), "(no lines from line 3000; the file has 2500 lines)");

  auto empty = (dir.path() / "empty").string();
  put(empty, "");
  EXPECT_EQ(*read_file(empty, std::nullopt, std::nullopt), "(no lines from line 1; the file has 0 lines)");

  auto crlf = (dir.path() / "crlf").string();
  put(crlf, "a\r\nb\rc\n\n");
  EXPECT_EQ(*read_file(crlf, std::nullopt, std::nullopt), "     1\ta\n     2\tb\rc\n     3\t\n");

  auto bad = (dir.path() / "bad").string();
  put(bad, "x\xff" + std::string(2500, 'y'));
  std::string shown = *read_file(bad, std::nullopt, std::nullopt);
  EXPECT_TRUE(shown.starts_with("     1\tx\xEF\xBF\xBD")) << shown.substr(0, 20);
  EXPECT_EQ(shown.size(), std::string("     1\t").size() + 3 + 1999 + 1) << "a line is cut at 2000 characters";
}

TEST(ReadFile, RefusesFoldersMissingHugeAndBinaryFiles) {
  TempDir dir;
  auto at = [&](const char* name) { return (dir.path() / name).string(); };
  put(at("z7999"), std::string(7999, 'a') + '\0');
  put(at("z8000"), std::string(8000, 'a') + '\0');
  put(at("max"), std::string(2'097'152, 'a'));
  put(at("over"), std::string(2'097'153, 'a'));
  EXPECT_EQ(read_file(at("z7999"), {}, {}).error(), at("z7999") + " looks like a binary file");
  EXPECT_TRUE(read_file(at("z8000"), {}, {}));
  EXPECT_TRUE(read_file(at("max"), {}, 1));
  EXPECT_EQ(read_file(at("over"), {}, {}).error(), at("over") + " is larger than 2 MB; read it with grep or the shell");
  EXPECT_EQ(read_file(dir.path().string(), {}, {}).error(), dir.path().string() + " is a folder; use list_dir");
  EXPECT_EQ(read_file(at("none"), {}, {}).error(), "Cannot read " + at("none") + ": No such file or directory");
}

// A pipe would block the read (and the open) for good, a device may never end: the file tools refuse
// what is not a regular file, and a read stops one byte past the size limit.
TEST(FileTools, RefuseWhatIsNotARegularFileAndReadNoMoreThanTheLimit) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_file(path, {}, {}).error(), "Cannot read " + path + ": not a regular file");
    EXPECT_EQ(edit_file(path, "a", "b", false).error(), "Cannot read " + path + ": not a regular file");
    EXPECT_EQ(multi_edit(path, {FileEdit{"a", "b", false}}).error(), "Cannot read " + path + ": not a regular file");
    EXPECT_EQ(file_read_bytes(path).error(), "not a regular file");
  }
  EXPECT_EQ(write_file(fifo, "x").error(), "Cannot write " + fifo + ": not a regular file");
  // A link to a pipe is judged by what it leads to.
  std::filesystem::create_symlink(fifo, dir.path() / "link");
  EXPECT_EQ(read_file((dir.path() / "link").string(), {}, {}).error(),
            "Cannot read " + (dir.path() / "link").string() + ": not a regular file");

  const std::string big = (dir.path() / "big").string();
  put(big, std::string(100'000, 'a'));
  EXPECT_EQ(file_read_bytes(big, 10)->size(), 11u);
  EXPECT_EQ(file_read_bytes(big, 200'000)->size(), 100'000u);
  EXPECT_EQ(file_read_bytes(big)->size(), 100'000u);
}

TEST(WriteFile, CreatesFoldersAndReportsBytes) {
  TempDir dir;
  auto path = (dir.path() / "a" / "b" / "c.txt").string();
  EXPECT_EQ(*write_file(path, "é"), "Created " + path + " (2 bytes)");
  EXPECT_EQ(*write_file(path, ""), "Overwrote " + path + " (0 bytes)");
  EXPECT_EQ(get(path), "");
  auto blocked = (dir.path() / "a" / "b" / "c.txt" / "d").string();
  EXPECT_FALSE(write_file(blocked, "x"));
}

TEST(EditFile, ReplacesExactTextWithItsRules) {
  TempDir dir;
  auto path = (dir.path() / "f.txt").string();
  struct Case {
    const char* before;
    const char* old_s;
    const char* new_s;
    bool all;
    std::string answer;  // "!" + failure
    const char* after;
  } cases[] = {
      {"aaa", "aa", "b", false, "Edited {} (1 replacement)", "ba"},
      {"x y x y x", "x", "z", true, "Edited {} (3 replacements)", "z y z y z"},
      {"one x", "x", "z", true, "Edited {} (1 replacement)", "one z"},
      {"x x", "x", "z", false, "!old_string matches 2 places; add more context or set replace_all", "x x"},
      {"abc", "q", "z", true, "!old_string was not found. Read the file again and copy the exact text.", "abc"},
      {"abc", "", "z", false, "!old_string must not be empty", "abc"},
      {"abc", "a", "a", false, "!old_string and new_string are the same", "abc"},
      {"l1\r\nl2\r\n", "l1\nl2", "m1\nm2", false, "Edited {} (1 replacement)", "m1\r\nm2\r\n"},
      {"l1\nl2\r", "l1\r\nl2", "z", false, "!old_string was not found. Read the file again and copy the exact text.",
       "l1\nl2\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    put(path, c.before);
    auto got = edit_file(path, c.old_s, c.new_s, c.all);
    std::string expected = c.answer;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    if (expected.starts_with('!')) EXPECT_EQ(got.error(), expected.substr(1));
    else EXPECT_EQ(*got, expected);
    EXPECT_EQ(get(path), c.after);
  }
  put(path, "bad \xff");
  EXPECT_TRUE(edit_file(path, "bad", "good", false).error().starts_with("Cannot read " + path + ": "));
}

TEST(MultiEdit, AllOrNothing) {
  TempDir dir;
  auto path = (dir.path() / "f.txt").string();
  put(path, "alpha beta");
  std::vector<FileEdit> chained = {{"alpha", "gamma", false}, {"gamma beta", "done", false}};
  EXPECT_EQ(*multi_edit(path, chained), "Applied 2 edits to " + path);
  EXPECT_EQ(get(path), "done");

  put(path, "alpha beta");
  EXPECT_EQ(multi_edit(path, {{"alpha", "x", false}, {"zeta", "y", false}}).error(),
            "Edit 2: old_string was not found. Nothing was changed.");
  EXPECT_EQ(get(path), "alpha beta");
  EXPECT_EQ(multi_edit(path, {{"a", "x", false}}).error(),
            "Edit 1: old_string matches 3 places; add context or set replace_all. Nothing was changed.");
  EXPECT_EQ(multi_edit(path, {}).error(), "edits must not be empty");
  std::vector<FileEdit> parsed = multi_edit_parse(Json::parse(R"([5, {"old_string":"beta","new_string":"b","replace_all":true}])"));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(multi_edit(path, parsed).error(), "Edit 1: old_string must be non-empty and differ from new_string");
  EXPECT_EQ(*multi_edit(path, {parsed[1]}), "Applied 1 edit to " + path);
  EXPECT_TRUE(multi_edit_parse(Json("x")).empty());
}

// Tool outputs show "[redacted]" where a file holds a stored secret. A writer that would put that mark where
// the file has none refuses and leaves the file as it was; the mark the file itself holds may be kept,
// moved or removed.
TEST(FileWriters, NeverWriteTheRedactionMarkOverAFile) {
  TempDir dir;
  const auto path = (dir.path() / "env").string();
  const std::string secret = "KEY=sk-real-value-123\nNOTE=the [redacted] mark\n";
  const std::string added = "The new text holds \"[redacted]\" where the file has none.";
  const std::string in_old = "old_string holds \"[redacted]\", which stands for a stored secret";
  struct Case {
    std::string name;
    std::function<ToolText()> write;
    std::string refusal;  // the start of the error, or "" when the write goes through
  } cases[] = {
      {"write back what was read", [&] { return write_file(path, "KEY=[redacted]\nNOTE=the [redacted] mark\n"); }, added},
      {"write a new file", [&] { return write_file((dir.path() / "copy").string(), "KEY=[redacted]\n"); }, added},
      {"edit with the mark in old_string", [&] { return edit_file(path, "KEY=[redacted]", "KEY=x", false); }, in_old},
      {"edit that adds the mark", [&] { return edit_file(path, "sk-real", "[redacted]", false); }, added},
      {"multi_edit with the mark in old_string",
       [&] { return multi_edit(path, {{"NOTE", "N", false}, {"KEY=[redacted]", "KEY=y", false}}); },
       "Edit 2: " + in_old},
      {"multi_edit that adds the mark", [&] { return multi_edit(path, {{"sk-real-value-123", "[redacted]", false}}); }, added},
      {"edit beside the file's own mark", [&] { return edit_file(path, "the [redacted] mark", "[redacted] marks", false); }, ""},
      {"write that adds a second mark", [&] { return write_file(path, secret + "more [redacted]\n"); }, added},
  };
  for (const Case& c : cases) {
    put(path, secret);
    std::filesystem::remove(dir.path() / "copy");
    ToolText out = c.write();
    if (c.refusal.empty()) {
      EXPECT_TRUE(out) << c.name << ": " << out.error();
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(out.error().starts_with(c.refusal)) << c.name << ": " << out.error();
    EXPECT_EQ(get(path), secret) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "copy")) << c.name;
  }
  // A file that holds the mark itself may be written with it as often as it had it.
  put(path, secret);
  EXPECT_TRUE(write_file(path, "NOTE=the [redacted] mark, moved\n"));
}

// With the key stored, the file's view shows it as the mark. A write that keeps the number of marks but
// puts one where the key stands (and drops the file's own literal mark) would erase the key: the mark is
// judged by where it stands, not by how often it appears.
TEST(FileWriters, NeverPutTheMarkWhereTheFileHoldsAStoredSecret) {
  use_private_keyring();
  const std::string key = "sk-live-0123456789abcdef";
  ASSERT_TRUE(secret_store_set("openai-api-key", key));
  TempDir dir;
  const auto path = (dir.path() / ".env").string();
  const std::string env = "# the key shows as [redacted] in tool output\nOPENAI_API_KEY=" + key + "\nMODEL=gpt\n";
  const std::string over = "The new text holds \"[redacted]\" in a place where the file did not show it";
  struct Case {
    std::string name;
    std::function<ToolText()> write;
    std::string refusal;  // the start of the error, or "" when the write goes through
  } cases[] = {
      {"write in the key's place", [&] { return write_file(path, "OPENAI_API_KEY=[redacted]\n"); }, over},
      {"write the view back with the key's line reordered",
       [&] { return write_file(path, "OPENAI_API_KEY=[redacted]\n# the key shows as [redacted] in tool output\nMODEL=gpt\n"); },
       over},
      {"write with the line reworded",
       [&] { return write_file(path, "export OPENAI_API_KEY=[redacted] # was [redacted]\n"); }, "The new text holds"},
      {"multi_edit moving the mark over the key",
       [&] { return multi_edit(path, {{"shows as [redacted] in", "shows in", false}, {key, "[redacted]", false}}); },
       over},
      {"write keeping the literal line and the key", [&] {
         return write_file(path, "# the key shows as [redacted] in tool output\nOPENAI_API_KEY=" + key + "\nMODEL=o4\n");
       }, ""},
      {"edit away from both", [&] { return edit_file(path, "MODEL=gpt", "MODEL=o4", false); }, ""},
      {"write dropping the key's line", [&] { return write_file(path, "# the key shows as [redacted] in tool output\n"); }, ""},
  };
  for (const Case& c : cases) {
    put(path, env);
    ToolText out = c.write();
    if (c.refusal.empty()) {
      EXPECT_TRUE(out) << c.name << ": " << out.error();
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(out.error().starts_with(c.refusal)) << c.name << ": " << out.error();
    EXPECT_EQ(get(path), env) << c.name;
  }
  // The view written back with the comment changed: the mark stands where it was shown, and the key is put
  // back there.
  put(path, env);
  ASSERT_TRUE(write_file(path, "# changed\nOPENAI_API_KEY=[redacted]\nMODEL=gpt\n"));
  EXPECT_EQ(get(path), "# changed\nOPENAI_API_KEY=" + key + "\nMODEL=gpt\n");
  secret_store_delete("openai-api-key");
}

// The mark is put back only at the place where it was shown: a literal line like the key's own elsewhere
// in the file does not let a write put the mark over the key, and a key of eight bytes is hidden and put
// back like a long one.
TEST(FileWriters, TheMarkIsPutBackOnlyWhereItWasShown) {
  use_private_keyring();
  const std::string key = "pin-8byt";
  ASSERT_TRUE(secret_store_set("search-tavily-key", key));
  TempDir dir;
  const auto path = (dir.path() / "conf").string();
  const std::string file = "token = [redacted]\nx = 1\ntoken = " + key + "\n";
  struct Case {
    std::string name;
    std::string written;
    std::string result;  // the file afterwards, or "" when the write is refused
  } cases[] = {
      {"the view written back whole", "token = [redacted]\nx = 1\ntoken = [redacted]\n", file},
      {"the literal line dropped", "x = 1\ntoken = [redacted]\n", "x = 1\ntoken = " + key + "\n"},
      {"the key's line dropped", "token = [redacted]\nx = 1\n", "token = [redacted]\nx = 1\n"},
      {"a line added before both", "# new\ntoken = [redacted]\nx = 1\ntoken = [redacted]\n", "# new\n" + file},
      {"a change between the marks", "token = [redacted]\nx = 2\ntoken = [redacted]\n",
       "token = [redacted]\nx = 2\ntoken = " + key + "\n"},
      {"the key's line moved", "token = [redacted]\ntoken = [redacted]\nx = 1\n", ""},
      {"the literal line copied in the key's place", "x = 1\ntoken = [redacted]\ny = 2\n", ""},
      {"a mark added after the key", "token = [redacted]\nx = 1\ntoken = [redacted][redacted]\n", ""},
  };
  for (const Case& c : cases) {
    put(path, file);
    ToolText out = write_file(path, c.written);
    EXPECT_EQ(out.has_value(), !c.result.empty()) << c.name << ": " << (out ? *out : out.error());
    EXPECT_EQ(get(path), c.result.empty() ? file : c.result) << c.name;
  }
  // The view the writes above were made from: what every tool output shows of the file.
  EXPECT_EQ(secret_values_redact(file), "token = [redacted]\nx = 1\ntoken = [redacted]\n");
  secret_store_delete("search-tavily-key");
}

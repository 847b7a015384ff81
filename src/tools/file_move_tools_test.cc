/*
 * Runs move_path and delete_path against real files and checks both the exact answer text and what
 * is left on disk. Each test builds its own tree in a TempDir with put, makes its calls one after
 * another on that tree, and reads files back with get, so later checks depend on what earlier
 * calls left behind. The first tests cover replacing, folder moves and copying between file
 * systems. The later ones pass a working folder and check that no spelling of its path gets round
 * the refusals.
 */
#include "tools/file_move_tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "tools/file_edit_tools.h"

namespace fs = std::filesystem;

namespace {
// The stream is a temporary, so it is flushed and closed at the end of the statement, and the
// bytes are on disk before the next check. An existing file is truncated.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
// An unreadable file yields the text "(missing)", so a comparison fails with a readable value.
std::string get(const fs::path& path) { return file_read_bytes(path.string()).value_or("(missing)"); }
}  // namespace

TEST(MovePath, ReplacesOnlyWhenAskedAndCreatesFolders) {
  TempDir dir;
  fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt";
  put(a, "new");
  put(b, "old");
  EXPECT_EQ(move_path(a, b, false).error(), b.string() + " already exists; set overwrite to replace it");
  // A refused move must leave both ends untouched; the overwrite below reuses the same two files.
  EXPECT_EQ(get(a), "new");
  EXPECT_EQ(get(b), "old");
  EXPECT_EQ(*move_path(a, b, true), "Moved " + a.string() + " to " + b.string());
  EXPECT_EQ(get(b), "new");
  EXPECT_FALSE(fs::exists(a));

  // Neither x nor x/y exists yet, so this move has to create both parents.
  fs::path deep = dir.path() / "x" / "y" / "c.txt";
  EXPECT_TRUE(move_path(b, deep, false));
  EXPECT_EQ(get(deep), "new");

  // The link's target was never created, and such a source is expected to be reported as missing.
  fs::create_directory_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_EQ(move_path((dir.path() / "dangling").string(), (dir.path() / "d2").string(), false).error(),
            (dir.path() / "dangling").string() + " does not exist");
}

TEST(MovePath, FoldersOntoFoldersAndAFailedMoveKeepsTheDestination) {
  TempDir dir;
  fs::path src = dir.path() / "src", empty = dir.path() / "empty", full = dir.path() / "full";
  put(src / "f", "1");
  fs::create_directory(empty);
  put(full / "g", "2");
  EXPECT_EQ(move_path(src, full, true).error(), "Cannot move " + src.string() + " to " + full.string() +
                                                    ": cannot move a folder across drives");
  // Even with overwrite, a destination folder with content is kept. The source survives the failed
  // move too, since the next call moves it onto the empty folder.
  EXPECT_EQ(get(full / "g"), "2");
  EXPECT_TRUE(move_path(src, empty, true));
  EXPECT_EQ(get(empty / "f"), "1");

  // A folder cannot replace a file: the move fails and the file is still there afterwards.
  fs::path file = dir.path() / "keep.txt";
  put(file, "precious");
  EXPECT_FALSE(move_path(empty, file, true));
  EXPECT_EQ(get(file), "precious");
}

TEST(MovePath, AcrossFileSystemsCopiesThenRemoves) {
  struct stat shm{}, tmp{};
  TempDir dir;
  // Different st_dev values prove that the two folders lie on different file systems, where a
  // plain rename cannot work. Without such a pair the test would not reach the copying path.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  // The process id keeps simultaneous test runs from sharing one source file.
  fs::path from = fs::path("/dev/shm") / ("corvane-move-" + std::to_string(::getpid()));
  put(from, "payload");
  ::chmod(from.c_str(), 0640);
  fs::path to = dir.path() / "to.txt";
  put(to, "old");
  EXPECT_EQ(*move_path(from, to, true), "Moved " + from.string() + " to " + to.string());
  EXPECT_EQ(get(to), "payload");
  EXPECT_FALSE(fs::exists(from));
  struct stat st{};
  ::stat(to.c_str(), &st);
  // The copy must carry the source's mode. 0640 differs from the 0644 that a newly created file
  // usually gets under umask 022.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "to.txt") << "no temporary file is left";
}

TEST(DeletePath, GuardsRootsTheWorkingFolderAndFullFolders) {
  TempDir dir;
  std::string wd = (dir.path() / "work").string();
  put(dir.path() / "work" / "sub" / "f", "x");
  fs::create_directory(dir.path() / "work" / "empty");
  EXPECT_EQ(delete_path("/", true, wd).error(), "Refusing to delete a drive or file system root");
  // All four spellings lead to one folder, although only the first equals wd as text.
  for (std::string same : {wd, wd + "/.", wd + "/sub/..", wd + "/"})
    EXPECT_EQ(delete_path(same, true, wd).error(), "Refusing to delete the working folder itself") << same;
  EXPECT_EQ(*delete_path(wd + "/empty", false, wd), "Deleted folder " + wd + "/empty");
  // Only the start of the message is compared; the text after the bracket is left open.
  EXPECT_TRUE(delete_path(wd + "/sub", false, wd).error().starts_with(wd + "/sub is a folder that is not empty; set recursive to delete it ("));
  EXPECT_TRUE(fs::exists(wd + "/sub/f"));
  EXPECT_TRUE(delete_path(wd + "/missing", false, wd).error().starts_with("Cannot delete " + wd + "/missing: "));

  fs::create_directory_symlink(wd + "/sub", wd + "/link");
  // The link points to a full folder, yet recursive is not needed, and the answer says "Deleted"
  // rather than "Deleted folder".
  EXPECT_EQ(*delete_path(wd + "/link", false, wd), "Deleted " + wd + "/link");
  EXPECT_TRUE(fs::exists(wd + "/sub/f"));
  EXPECT_EQ(*delete_path(wd + "/sub", true, wd), "Deleted folder " + wd + "/sub");
  EXPECT_FALSE(fs::exists(wd + "/sub"));
}

// The working folder and every folder above it are refused however the path reaches them: through a link
// to a parent, "." and "..", doubled and trailing slashes, or the process's own view of the root.
TEST(DeletePath, RefusesTheWorkingFolderAndItsHoldersThroughLinks) {
  TempDir dir;
  const fs::path parent = dir.path() / "parent", work = parent / "project";
  put(work / "sub" / "f", "x");
  // Relative targets start at the folder holding the link: up leads to parent, and upup to the
  // temporary folder above it.
  fs::create_directory_symlink("..", work / "up");
  fs::create_directory_symlink("../..", work / "upup");
  const std::string wd = work.string(), itself = "Refusing to delete the working folder itself";
  auto holds = [](const std::string& p) { return "Refusing to delete " + p + ": it holds the working folder"; };
  // For example, upup/parent/project/up/project climbs to the temporary folder, descends to
  // project, goes back to parent through up and ends at project again. In up/../up/project the
  // first two steps cancel out as text, leaving up/project.
  const std::pair<std::string, std::string> refused[] = {
      {wd + "/up/project", itself},
      {wd + "//up/./project/", itself},
      {wd + "/up/../up/project", itself},
      {wd + "/upup/parent/project/up/project", itself},
      {"/proc/self/root" + wd, itself},
      {wd + "/upup/parent", holds(wd + "/upup/parent")},
      {wd + "/up/project/upup/parent", holds(wd + "/up/project/upup/parent")},
      {"/proc/self/root" + parent.string(), holds("/proc/self/root" + parent.string())},
  };
  for (const auto& [path, why] : refused) {
    // With false, the refusal must still name the working folder and not complain that it is not
    // empty.
    for (bool recursive : {true, false}) {
      auto out = delete_path(path, recursive, wd);
      EXPECT_EQ(out ? *out : out.error(), why) << path;
      // Stops at the first loss, because the remaining rows need the same tree.
      ASSERT_EQ(get(work / "sub" / "f"), "x") << path;
    }
  }
  // A link is removed itself, also when written with a trailing slash; what it points to stays.
  EXPECT_EQ(*delete_path(wd + "/up/", true, wd), "Deleted " + wd + "/up/");
  // is_symlink looks at the link itself, whereas exists would follow it to parent.
  EXPECT_FALSE(fs::is_symlink(work / "up"));
  EXPECT_EQ(*delete_path(wd + "/upup/.", true, wd), "Deleted " + wd + "/upup/.");
  EXPECT_EQ(get(work / "sub" / "f"), "x");
  EXPECT_TRUE(fs::exists(parent));
}

TEST(MovePath, NeitherMovesNorReplacesTheWorkingFolderOrItsHolders) {
  TempDir dir;
  const fs::path parent = dir.path() / "parent", work = parent / "project", other = dir.path() / "other";
  put(other / "g", "y");
  fs::create_directories(work);
  fs::create_directory_symlink("..", work / "up");
  fs::create_directory_symlink("../..", work / "upup");
  const std::string wd = work.string();
  // The working folder is empty, so a plain rename would replace it.
  const std::pair<std::pair<std::string, std::string>, std::string> refused[] = {
      {{wd + "/up/project", (dir.path() / "moved").string()}, "Refusing to move the working folder itself"},
      {{wd + "/upup/parent", (dir.path() / "moved").string()},
       "Refusing to move " + wd + "/upup/parent: it holds the working folder"},
      {{other.string(), wd + "/up/project"}, "Refusing to replace the working folder itself"},
      {{other.string(), wd + "/upup/parent/"}, "Refusing to replace " + wd + "/upup/parent/: it holds the working folder"},
  };
  for (const auto& [paths, why] : refused) {
    // Overwrite is on, so an existing destination alone is no ground for refusal and the expected
    // text has to come from the working folder checks.
    auto out = move_path(paths.first, paths.second, true, wd);
    EXPECT_EQ(out ? *out : out.error(), why) << paths.first << " -> " << paths.second;
    ASSERT_TRUE(fs::is_directory(work)) << paths.first;
    ASSERT_EQ(get(other / "g"), "y");
  }
  // A link to the working folder's parent is moved itself.
  EXPECT_TRUE(move_path(wd + "/up", wd + "/up2", false, wd));
  // The moved entry must still be a link; had the link been followed, the parent folder would have
  // been the thing to move.
  EXPECT_TRUE(fs::is_symlink(work / "up2"));
}

/*
 * Checks on real files that a replacement leaves just the new content, and that a failed one is
 * reported.
 */
#include "platform/file_write.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(FileWriteReplace, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto file = dir.path() / "SKILL.md";
  ASSERT_TRUE(file_write_replace(file, "a longer first text"));
  // Shorter than the first text, so a leftover tail of the old content would show.
  ASSERT_TRUE(file_write_replace(file, "second"));
  EXPECT_EQ(read(file), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file is left";
  // The folder does not exist, so the temporary file cannot be made.
  EXPECT_FALSE(file_write_replace(dir.path() / "missing" / "x", "y"));
}

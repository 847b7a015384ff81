#include "agents/agent_docs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

// Entries that are not regular files, or cannot be read, are passed over; the listing goes on past them
// and is sorted by name without regard to case.
TEST(AgentDocs, ListingSkipsWhatIsNotAReadableFileAndGoesOn) {
  TempDir dir;
  std::ofstream(dir.path() / "b.md") << "bee";
  std::ofstream(dir.path() / "A.txt") << "a";
  std::ofstream(dir.path() / "locked.txt") << "secret";
  ::chmod((dir.path() / "locked.txt").c_str(), 0);
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "b.md", dir.path() / "link.md");
  ::mkfifo((dir.path() / "pipe").c_str(), 0600);

  std::vector<std::string> names;
  for (const DocEntry& entry : dir_list_entries(dir.path())) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "b.md", "locked.txt"}));
  EXPECT_TRUE(dir_list_entries(dir.path() / "missing").empty());
}

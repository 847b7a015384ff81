// The arrivals journal: entries stay until settled or taken, the file is emptied when none is left, and a
// later program reads what an earlier one left, a line cut by its end excepted.
#include "gateway/arrival_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/damaged_db.h"
#include "support/test_core.h"

namespace {
// What the file holds up to its first NUL byte: its entries.
std::string file_text(const std::filesystem::path& path) {
  const std::string all = file_bytes(path);
  return all.substr(0, all.find('\0'));
}

ArrivalEntry entry(std::string id) { return ArrivalEntry{id, "slack", "{\"text\":\"" + id + "\"}", 1000}; }

std::vector<std::string> ids(const std::vector<ArrivalEntry>& entries) {
  std::vector<std::string> out;
  for (const ArrivalEntry& e : entries) out.push_back(e.id);
  return out;
}
}  // namespace

TEST(ArrivalJournal, KeepsEachEntryUntilItIsSettledAndEmptiesTheFileWhenNoneIsLeft) {
  TempDir dir;
  const auto path = dir.path() / "chat-arrivals";
  ArrivalJournal journal(path);
  ASSERT_TRUE(journal.append(entry("a")));
  ASSERT_TRUE(journal.append(entry("b")));
  journal.settle("a");
  journal.settle("a");  // twice: no effect
  EXPECT_NE(file_text(path).find("\"b\""), std::string::npos);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  journal.settle("b");
  EXPECT_EQ(file_text(path), "");
  ASSERT_TRUE(journal.append(entry("c")));
  EXPECT_NE(file_text(path).find("\"c\""), std::string::npos);
}

TEST(ArrivalJournal, ALaterProgramReadsWhatWasLeftAndItsOwnEntriesStayApart) {
  TempDir dir;
  const auto path = dir.path() / "chat-arrivals";
  {
    ArrivalJournal earlier(path);
    ASSERT_TRUE(earlier.append(entry("a")));
    ASSERT_TRUE(earlier.append(entry("b")));
    earlier.settle("a");  // kept in the inbox; "b" was not when the program ended
  }
  {
    // The end of a program in the middle of a write.
    std::fstream cut(path, std::ios::in | std::ios::out);
    cut.seekp(static_cast<std::streamoff>(file_text(path).size()));
    cut << "{\"id\":\"cut\",\"platform\":\"slack\",\"rec";
  }
  ArrivalJournal later(path);
  ASSERT_TRUE(later.append(entry("new")));  // the first use reads the file before it writes
  EXPECT_EQ(ids(later.left()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(file_text(path).find("cut"), std::string::npos) << "the new entry follows the whole lines";
  later.left_taken({"a", "b"});
  EXPECT_TRUE(later.left().empty());
  EXPECT_NE(file_text(path).find("\"new\""), std::string::npos) << "the file stays while an entry is pending";
  later.settle("new");
  EXPECT_EQ(file_text(path), "");
  ArrivalJournal third(path);
  EXPECT_TRUE(third.left().empty());
}

// The damage check at start: read in full at the open after an unclean end or when the files changed since
// the program left them; after a clean end it is owed, and the check that runs later finds what the open
// did not look for.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "support/damaged_db.h"
#include "support/temp_dir.h"

namespace {
timespec mtime_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mtim;
}

// Writes new bytes into the file and gives it back its change time, as a failing disk or a stray write
// below the file system would leave it.
void bytes_write_unseen(const std::filesystem::path& file, const std::string& bytes) {
  const timespec before = mtime_of(file);
  file_bytes_write(file, bytes);
  const timespec times[2] = {before, before};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}
}  // namespace

TEST(DamageCheck, OnlyAnOpenAfterACleanEndOfTheSameFilesLeavesTheCheckForLater) {
  struct Case {
    std::string name;
    bool clean_end;
    std::function<void(const std::filesystem::path& file, std::string& bytes)> meanwhile;
    bool refused_at_open;  // else the check is owed, and the later check says whether the file is sound
    bool damaged;
  };
  const Case cases[] = {
      {"clean end, files as left", true, [](auto&, auto&) {}, false, false},
      {"clean end, then damaged unseen", true,
       [](const std::filesystem::path& file, std::string& bytes) {
         database_middle_page_fill(bytes, '\0');
         bytes_write_unseen(file, bytes);
       },
       false, true},
      {"clean end, then damaged and its change time moved", true,
       [](const std::filesystem::path& file, std::string& bytes) {
         database_middle_page_fill(bytes, 'Z');
         file_bytes_write(file, bytes);
         const timespec later[2] = {{0, UTIME_NOW}, {mtime_of(file).tv_sec + 5, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
       },
       true, true},
      {"unclean end, damaged", false,
       [](const std::filesystem::path& file, std::string& bytes) {
         database_middle_page_fill(bytes, '\0');
         bytes_write_unseen(file, bytes);
       },
       true, true},
      {"unclean end, sound", false, [](auto&, auto&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path file = dir.path() / "agent.db";
    (void)sound_database_write(dir.path());
    {
      auto db = db_open(dir.path());
      ASSERT_TRUE(db) << db.error().message;
      EXPECT_FALSE(db_damage_check_owed(**db)) << "no clean end was recorded before";
      if (c.clean_end) {
        ASSERT_TRUE(db_clean_end_record(**db, dir.path()));
      }
    }
    std::string bytes = file_bytes(file);
    c.meanwhile(file, bytes);

    auto db = db_open(dir.path());
    if (c.refused_at_open) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().code, "DB_DAMAGED");
      continue;
    }
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db_damage_check_owed(**db), c.clean_end);
    auto later = db_damage_check_file(file);
    EXPECT_EQ(later.has_value(), !c.damaged);
    if (!later) {
      EXPECT_EQ(later.error().code, "DB_DAMAGED");
      EXPECT_NE(later.error().message.find(file.string() + " is damaged ("), std::string::npos);
    }
  }
}

// The record of a clean end serves one start: a start after which the program ends uncleanly checks again.
TEST(DamageCheck, ARecordOfACleanEndIsUsedOnce) {
  TempDir dir;
  (void)sound_database_write(dir.path());
  {
    auto db = db_open(dir.path()).value();
    ASSERT_TRUE(db_clean_end_record(*db, dir.path()));
  }
  EXPECT_TRUE(db_damage_check_owed(*db_open(dir.path()).value()));
  EXPECT_FALSE(db_damage_check_owed(*db_open(dir.path()).value()));
}

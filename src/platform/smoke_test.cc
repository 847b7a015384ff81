/*
 * Checks that db_open succeeds on a path whose old contents were just removed.
 */
#include <gtest/gtest.h>

#include "storage/schema.h"

TEST(Smoke, OpensDatabase) {
  auto dir = std::filesystem::temp_directory_path() / "corvane-smoke";
  std::filesystem::remove_all(dir);
  auto db = db_open(dir);
  ASSERT_TRUE(db) << db.error().message;
}

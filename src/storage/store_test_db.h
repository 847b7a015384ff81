// The storage tests' fixture: a fresh database in a temporary folder, and a way to write rows by hand
// (as an older or damaged program might have left them).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "support/temp_dir.h"

class StoreTestDb : public ::testing::Test {
 protected:
  void exec(const std::string& sql) {
    auto conn = db_lock(*db).value();
    auto done = db_exec(conn, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  TempDir dir;
  DbHandle db = db_open(dir.path()).value();
};

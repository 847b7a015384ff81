/*
 * Opens the C library by its soname, resolves one real and one absent function, and checks the
 * error for a library that cannot be opened.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SharedLibrary, GivesTheFunctionsOfALibraryAndSaysWhichIsMissing) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message;
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->resolve(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);

  // It starts non-null, so the check below proves that a failed resolve overwrites the pointer.
  decltype(&std::strlen) absent = &std::strlen;
  EXPECT_FALSE(libc->resolve(absent, "no_such_function_here"));
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(libc->error_text(), "libc.so.6 has no function no_such_function_here");
}

TEST(SharedLibrary, ALibraryThatIsNotThereIsAnErrorNamingIt) {
  auto missing = SharedLibrary::open("libcorvane-not-installed.so.9");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("libcorvane-not-installed.so.9 could not be loaded"), std::string::npos)
      << missing.error().message;
}

}  // namespace

#include "storage/data_folder_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop/app_setup.h"
#include "support/temp_dir.h"

namespace {
// Another program's hold on a folder: the kernel's lock on an open file of its own, whoever holds it.
struct OtherHolder {
  int fd = -1;
  explicit OtherHolder(const std::filesystem::path& dir, std::string_view pid_text) {
    fd = ::open((dir / kDataFolderLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::write(fd, pid_text.data(), pid_text.size()), static_cast<ssize_t>(pid_text.size()));
  }
  ~OtherHolder() { ::close(fd); }
};

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

Result<AppCoreRef> setup_on(const std::filesystem::path& dir) {
  SetupOptions options;
  options.service_base_url = "";
  options.loops = BackgroundLoops::Off;
  return setup_app(dir, std::move(options));
}

bool free_for_others(const std::filesystem::path& dir) {
  const int fd = ::open((dir / kDataFolderLockName).c_str(), O_RDWR | O_CLOEXEC);
  const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return taken;
}
}  // namespace

// A folder another program holds ends the setup step before anything in it is opened or written, by
// whichever spelling of the folder's path it is reached.
TEST(DataFolderLock, AFolderAnotherProgramHoldsIsRefusedUntouched) {
  struct Case {
    const char* name;
    const char* pid_text;
    const char* by;
  };
  const Case cases[] = {
      {"the path itself", "4242\n", "another copy of Corvane (process 4242)"},
      {"a symbolic link to it", "4242\n", "another copy of Corvane (process 4242)"},
      {"a path with . and ..", "4242\n", "another copy of Corvane (process 4242)"},
      {"a holder that wrote no number", "", "another copy of Corvane."},
  };
  for (const Case& c : cases) {
    TempDir base;
    const std::filesystem::path dir = base.path() / "data";
    std::filesystem::create_directories(dir);
    std::filesystem::path reached = dir;
    if (std::string_view(c.name) == "a symbolic link to it") {
      reached = base.path() / "link";
      std::filesystem::create_directory_symlink(dir, reached);
    } else if (std::string_view(c.name) == "a path with . and ..") {
      reached = base.path() / "." / "data" / ".." / "data";
    }
    OtherHolder other(dir, c.pid_text);
    auto core = setup_on(reached);
    ASSERT_FALSE(core) << c.name;
    EXPECT_EQ(core.error().code, std::string(kDataFolderInUseCode)) << c.name;
    EXPECT_EQ(core.error().status, 409) << c.name;
    EXPECT_NE(core.error().message.find(c.by), std::string::npos) << c.name << ": " << core.error().message;
    EXPECT_NE(core.error().message.find(reached.string()), std::string::npos) << c.name;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(kDataFolderLockName)}) << c.name;
  }
}

// What a program that ended left behind (it was killed, it crashed) never blocks the next start, and the
// lock is the program's for as long as its state lives, shared by a second state of the same process.
TEST(DataFolderLock, ALeftLockFileDoesNotBlockAndTheLockLastsWithTheState) {
  for (const char* left : {"", "99999999\n", "not a number"}) {
    TempDir dir;
    std::ofstream(dir.path() / kDataFolderLockName) << left;
    auto first = setup_on(dir.path());
    ASSERT_TRUE(first) << "left '" << left << "': " << first.error().message;
    std::stringstream text;
    text << std::ifstream(dir.path() / kDataFolderLockName).rdbuf();
    EXPECT_EQ(text.str(), std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(free_for_others(dir.path()));
    auto second = setup_on(dir.path());
    ASSERT_TRUE(second) << second.error().message;
    first->reset();
    EXPECT_FALSE(free_for_others(dir.path())) << "the second state still holds the folder";
    second->reset();
    EXPECT_TRUE(free_for_others(dir.path())) << "the folder is free once no state holds it";
  }
}

// A lock file replaced by a link is not followed: the start stops with a message and the link's target
// stays as it was.
TEST(DataFolderLock, ALinkInThePlaceOfTheLockFileIsNotFollowed) {
  TempDir dir;
  const std::filesystem::path target = dir.path() / "elsewhere.txt";
  std::ofstream(target) << "kept";
  std::filesystem::create_directories(dir.path() / "data");
  std::filesystem::create_symlink(target, dir.path() / "data" / kDataFolderLockName);
  auto lock = data_folder_lock(dir.path() / "data");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message.find("cannot be locked"), std::string::npos) << lock.error().message;
  std::stringstream text;
  text << std::ifstream(target).rdbuf();
  EXPECT_EQ(text.str(), "kept");
}

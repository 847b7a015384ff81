#include "tools/data_place.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "tools/file_walk.h"

namespace fs = std::filesystem;

// A home folder with the data folder deep inside it. A folder that is, holds or lies inside the data folder
// is found as such however the path reaches it: through links, "..", or a second name for a folder on the
// way; the agent's workspace inside it and a link's own removal are not.
TEST(DataPlace, IsHoldsOrInsideJudgedOnTheEntries) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = home / ".local" / "share" / "corvane";
  fs::create_directories(data / "workspace" / "agents");
  fs::create_directories(home / "projects" / "site");
  std::ofstream(data / "agent.db") << "SQLite";
  fs::create_directory_symlink(home / ".local", home / "projects" / "local-link");
  fs::create_directory_symlink(data, home / "projects" / "data-link");
  const DataFolders folders{data.string(), (data / "workspace").string(), (home / "projects").string()};
  struct Case {
    fs::path path;
    LinkUse link_use;
    DataPlace place;
  } cases[] = {
      {data, LinkUse::Target, DataPlace::Is},
      {data / "agent.db", LinkUse::Target, DataPlace::Inside},
      {data / "new.txt", LinkUse::Target, DataPlace::Inside},
      {data / "run" / "missing" / "x", LinkUse::Target, DataPlace::Inside},
      {home / ".local" / "share", LinkUse::Itself, DataPlace::Holds},
      {home / ".local", LinkUse::Itself, DataPlace::Holds},
      {home, LinkUse::Itself, DataPlace::Holds},
      {"/", LinkUse::Itself, DataPlace::Holds},
      {home / "projects" / "site" / ".." / ".." / ".local" / "share", LinkUse::Itself, DataPlace::Holds},
      {home / "projects" / "local-link" / "share", LinkUse::Itself, DataPlace::Holds},
      {home / "projects" / "local-link", LinkUse::Target, DataPlace::Holds},
      {home / "projects" / "data-link" / "agent.db", LinkUse::Target, DataPlace::Inside},
      // Removing the link itself leaves the folder it leads to alone.
      {home / "projects" / "local-link", LinkUse::Itself, DataPlace::Apart},
      {data / "workspace" / "agents", LinkUse::Target, DataPlace::Apart},
      {data / "workspace", LinkUse::Itself, DataPlace::Apart},
      {home / "projects" / "site", LinkUse::Itself, DataPlace::Apart},
      {home / ".local" / "other", LinkUse::Target, DataPlace::Apart},
  };
  for (const Case& c : cases)
    EXPECT_EQ(data_place(path_judge(c.path.string(), c.link_use), folders), c.place) << c.path << " "
                                                                                     << static_cast<int>(c.link_use);

  // A working folder inside the data folder is the agent's; the data folder as working folder is not.
  DataFolders inner = folders;
  inner.workdir = (data / "run").string();
  fs::create_directories(data / "run");
  EXPECT_EQ(data_place(path_judge((data / "run" / "x").string()), inner), DataPlace::Apart);
  inner.workdir = data.string();
  EXPECT_EQ(data_place(path_judge((data / "agent.db").string()), inner), DataPlace::Inside);
  EXPECT_EQ(data_folder_id(data.string()), path_judge(data.string()).entry);
  EXPECT_EQ(data_folder_id((data / "none").string()), std::nullopt);
}

namespace {
bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace

// A second mount of a folder that holds the data folder (a bind mount in the working folder) is the same
// folder: a delete of it is judged as of a folder that holds the data folder, and a walk that meets the
// data folder through it keeps out. Run in a child with a user and mount namespace of its own; skipped
// where the system allows none.
TEST(DataPlace, ASecondMountOfTheSameFolderIsTheSameFolder) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = home / ".local" / "share" / "corvane";
  fs::create_directories(data);
  fs::create_directories(home / "projects" / "bind");
  std::ofstream(data / "agent.txt") << "conversations";
  std::ofstream(home / ".local" / "mine.txt") << "mine";
  const DataFolders folders{data.string(), (data / "workspace").string(), (home / "projects").string()};
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(77);
    const std::string from = (home / ".local").string(), to = (home / "projects" / "bind").string();
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    if (data_place(path_judge(to + "/share", LinkUse::Itself), folders) != DataPlace::Holds) ::_exit(1);
    if (data_place(path_judge(to, LinkUse::Itself), folders) != DataPlace::Holds) ::_exit(2);
    if (data_place(path_judge(to + "/share/corvane/agent.txt"), folders) != DataPlace::Inside) ::_exit(3);
    auto walked = walk_files(path_judge((home / "projects").string()), nullptr, data_folder_id(data.string()));
    if (!walked) ::_exit(4);
    std::string seen;
    for (const WalkedFile& file : walked->files) seen += file.display + "\n";
    if (seen != "bind/mine.txt\n") ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

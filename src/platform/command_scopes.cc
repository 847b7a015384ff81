#include "platform/command_scopes.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_groups.h"

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPrefix = "corvane-";
// How long an end waits for the group's processes to go: they were sent SIGKILL, so only a process stuck
// in the kernel takes longer, and the group is then left for the next start.
constexpr int kEmptyRounds = 400;
constexpr auto kEmptyPause = std::chrono::milliseconds(5);

std::mutex g_mu;
fs::path g_folder;                      // guarded by g_mu: where records go
std::map<std::string, fs::path> g_open;  // guarded by g_mu: this program's groups by tag

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes a short text with one system call, as the control group files want it.
bool file_put(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The program's own cgroup v2 folder: its path in /proc/self/cgroup below where cgroup2 is mounted.
std::optional<fs::path> own_group() {
  std::string path;
  {
    std::istringstream lines(file_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("0::")) path = line.substr(3);
  }
  if (path.empty() || !path.starts_with('/')) return std::nullopt;
  std::istringstream mounts(file_text("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    // id parent major:minor root mount-point options ... - type source options
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if (root != "/" && !path.starts_with(root)) continue;
    const std::string below = root == "/" ? path : path.substr(root.size());
    return fs::path(point) / fs::path(below).relative_path();
  }
  return std::nullopt;
}

std::string group_name(std::string_view tag) {
  std::string name(kPrefix);
  for (char c : tag) name += (c == '.' || c == '/') ? '-' : c;
  return name;
}

std::vector<pid_t> members(const fs::path& group) {
  std::vector<pid_t> out;
  std::istringstream list(file_text(group / "cgroup.procs"));
  for (long long pid = 0; list >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// Kills every process in the group until it is empty, then removes it. Answers how many it held.
std::size_t group_end(const fs::path& group) {
  std::error_code ec;
  if (!fs::is_directory(group, ec)) return 0;
  const std::vector<pid_t> first = members(group);
  // cgroup.kill (Linux 5.14) kills the whole group at once, also what forks meanwhile; without it, the
  // members are killed one by one until none is left.
  const bool at_once = file_put(group / "cgroup.kill", "1");
  for (int round = 0; round < kEmptyRounds; ++round) {
    const std::vector<pid_t> left = members(group);
    if (left.empty() && ::rmdir(group.c_str()) == 0) break;
    if (!at_once)
      for (pid_t pid : left) ::kill(pid, SIGKILL);
    // Killed processes that were handed to us must be reaped before the group counts as empty.
    child_orphans_reap();
    std::this_thread::sleep_for(kEmptyPause);
  }
  return first.size();
}

fs::path record_path(const fs::path& folder, std::string_view name) { return folder / std::string(name); }

// Whether a folder is a control group of the cgroup v2 file system (and not a folder that only looks like
// one).
bool is_control_group(const fs::path& path) {
  struct statfs info{};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC;
}
}  // namespace

const std::optional<fs::path>& command_scope_base() {
  static const std::optional<fs::path> base = []() -> std::optional<fs::path> {
    auto group = own_group();
    if (!group || ::access(group->c_str(), W_OK | X_OK) != 0 || ::access((*group / "cgroup.procs").c_str(), W_OK) != 0)
      return std::nullopt;
    // A group that cannot be made here (a read-only mount, a limit on descendants) means none at all.
    const fs::path probe = *group / fmt::format("{}probe-{}", kPrefix, ::getpid());
    if (::mkdir(probe.c_str(), 0755) != 0) return std::nullopt;
    ::rmdir(probe.c_str());
    return group;
  }();
  return base;
}

void command_scopes_folder_set(const fs::path& folder) {
  std::error_code ec;
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  std::lock_guard hold(g_mu);
  g_folder = folder;
}

bool command_scope_enter(pid_t pid, std::string_view tag) {
  const auto& base = command_scope_base();
  if (!base || tag.empty()) return false;
  const std::string name = group_name(tag);
  const fs::path group = *base / name;
  fs::path folder;
  {
    std::lock_guard hold(g_mu);
    folder = g_folder;
  }
  if (::mkdir(group.c_str(), 0755) != 0) return false;
  // Recorded before the child is moved in, so that a crash at any later moment leaves no group unknown.
  std::error_code ec;
  const auto me = process_start_time(::getpid());
  if (!folder.empty() && me) {
    std::ofstream out(record_path(folder, name), std::ios::trunc);
    out << fmt::format("{} {} {}\n", ::getpid(), *me, group.string());
  }
  if (!file_put(group / "cgroup.procs", std::to_string(pid))) {
    ::rmdir(group.c_str());
    if (!folder.empty()) fs::remove(record_path(folder, name), ec);
    return false;
  }
  std::lock_guard hold(g_mu);
  g_open[std::string(tag)] = group;
  return true;
}

std::size_t command_scope_end(std::string_view tag) {
  fs::path group, folder;
  {
    std::lock_guard hold(g_mu);
    auto it = g_open.find(std::string(tag));
    if (it == g_open.end()) return 0;
    group = it->second;
    folder = g_folder;
    g_open.erase(it);
  }
  const std::size_t ended = group_end(group);
  std::error_code ec;
  if (!folder.empty() && !fs::exists(group, ec)) fs::remove(record_path(folder, group.filename().string()), ec);
  return ended;
}

std::size_t command_scopes_end_all() {
  std::vector<std::string> tags;
  {
    std::lock_guard hold(g_mu);
    for (const auto& [tag, group] : g_open) tags.push_back(tag);
  }
  std::size_t ended = 0;
  for (const std::string& tag : tags) ended += command_scope_end(tag);
  return ended;
}

std::size_t command_scopes_end_left(const fs::path& folder) {
  std::size_t ended = 0;
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) records.push_back(it->path());
  for (const fs::path& record : records) {
    std::istringstream in(file_text(record));
    long long owner = 0;
    unsigned long long start = 0;
    std::string path;
    const bool read = static_cast<bool>(in >> owner >> start >> path) && owner > 0;
    if (read) {
      // A program that still runs (another core of this process, or a program on the same folder) keeps
      // its groups.
      const auto now = process_start_time(static_cast<pid_t>(owner));
      if (now && *now == start) continue;
    }
    // Only a group of ours: named as we name them, after the record's own name, with its member list.
    const fs::path group(path);
    if (read && group.is_absolute() && group.filename() == record.filename() &&
        group.filename().string().starts_with(kPrefix) && is_control_group(group)) {
      group_end(group);
      ++ended;
      if (fs::exists(group, ec)) continue;  // not empty yet: the next start tries again
    }
    fs::remove(record, ec);
  }
  return ended;
}

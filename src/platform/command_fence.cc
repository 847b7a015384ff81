#include "platform/command_fence.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {
// mountinfo writes blanks and a few other bytes of a path as "\" and three octal digits.
std::string mount_path_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Where the system's cgroup2 file systems are mounted, as our mount table lists them.
std::set<fs::path> cgroup2_mounts() {
  std::set<fs::path> found;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // id parent major:minor root mount-point options ... - type source options
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) found.insert(fs::path(mount_path_unescape(point)).lexically_normal());
  }
  return found;
}

// What the ruleset closes: writing files, and moving or linking a file from one folder to another (a
// ruleset that does not handle the latter refuses every such move, so it is handled and opened beside
// the writes).
constexpr std::uint64_t kHandled = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REFER;

// Lets the ruleset write, and move and link files, beneath one path; a path that cannot be opened is left
// closed. A file takes only the right to write it: a move's rights belong to folders.
void allow_beneath(int ruleset, const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info{};
  const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  landlock_path_beneath_attr rule{};
  rule.allowed_access = folder ? kHandled : LANDLOCK_ACCESS_FS_WRITE_FILE;
  rule.parent_fd = fd;
  ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  ::close(fd);
}
}  // namespace

UniqueFd command_fence_ruleset() {
  // Moves and links between folders can be let through from the second version of Landlock on (Linux
  // 5.19); under the first every ruleset refuses them, so there the commands go unfenced rather than
  // lose them.
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 2) return {};
  const std::set<fs::path> closed = cgroup2_mounts();
  if (closed.empty()) return {};
  // A Landlock ruleset only opens: writes are closed beneath the mounts by opening every entry of each
  // folder above them but the one that leads there, level by level.
  std::set<fs::path> above;
  for (const fs::path& mount : closed)
    for (fs::path at = mount.parent_path(); ; at = at.parent_path()) {
      above.insert(at);
      if (at == at.root_path()) break;
    }
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = kHandled;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return {};
  for (const fs::path& folder : above) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path().lexically_normal();
      if (!closed.contains(entry) && !above.contains(entry)) allow_beneath(ruleset.get(), entry);
    }
  }
  return ruleset;
}

bool command_fence_apply(int ruleset_fd) {
  return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
}

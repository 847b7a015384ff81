/*
 * Ties the check of a path to its later use, so that a folder or entry replaced in between is
 * noticed. path_judge walks from "/" and records how many folders exist, the identity of the
 * deepest one and that of the entry. path_hold repeats the walk, compares, and hands back the
 * folder as an open descriptor; path_open_judged builds on it to open the entry itself. The walks
 * refuse links, so a path must be resolved before it is judged. open_beneath stands apart and
 * opens a relative path below a given folder.
 */
#include "tools/path_hold.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {
// Empty parts are dropped: "/a//b/" gives "a" and "b", and "/" gives nothing. A ".." is kept, so
// callers must deal with it.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) parts.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

// Device and inode are needed together, since inode numbers repeat across file systems.
std::optional<EntryId> fd_id(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return EntryId{st.st_dev, st.st_ino};
}

// One folder further, never through a link: O_NOFOLLOW makes a final link fail (ELOOP) or open as the
// link itself, which the check for a folder then refuses.
UniqueFd open_folder_at(int fd, const std::string& name) {
  // O_PATH gives a descriptor that serves as a starting point for further *at calls without
  // needing read permission on the folder.
  UniqueFd next(::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return next;
  struct stat st{};
  if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A successful fstat leaves no useful errno, and path_hold tells a replaced folder from other
    // failures by this value.
    errno = ENOTDIR;
    return UniqueFd();
  }
  return next;
}

// The folder of `resolved` and its name in it.
std::pair<std::vector<std::string>, std::string> folder_and_name(const std::string& resolved) {
  // "/a/b/c" becomes the folders "a", "b" and the name "c"; "/" gives no folders and an empty
  // name.
  std::vector<std::string> parts = components(resolved);
  std::string name;
  if (!parts.empty()) {
    name = std::move(parts.back());
    parts.pop_back();
  }
  return {std::move(parts), std::move(name)};
}
}  // namespace

std::string path_changed_text(const std::string& shown) {
  return fmt::format(
      "Nothing was done: {} is no longer what was checked (a folder on the way was replaced or became a link "
      "since the call was judged). Look at the path again before retrying.",
      shown);
}

JudgedPath path_judge(const std::string& shown, LinkUse link_use) {
  // Links are resolved here, before the walk, which accepts none.
  return path_judge_resolved(shown, path_resolve_existing(path_normalize(shown), link_use));
}

JudgedPath path_judge_resolved(const std::string& shown, const std::string& resolved) {
  JudgedPath judged;
  judged.shown = shown;
  judged.resolved = resolved;
  auto [folders, name] = folder_and_name(judged.resolved);
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return judged;
  judged.known_folder = fd_id(fd.get()).value_or(EntryId{});
  for (const std::string& part : folders) {
    UniqueFd next = open_folder_at(fd.get(), part);
    // Stopping early is an answer, not an error: for "/a/b/c.txt" with "b" missing, known_depth is
    // 1, known_folder is "a" and entry stays unset.
    if (!next) return judged;
    fd = std::move(next);
    ++judged.known_depth;
    judged.known_folder = fd_id(fd.get()).value_or(EntryId{});
  }
  if (name.empty()) return judged;
  struct stat st{};
  // A link at the name is recorded as itself, not as its target. Any failure leaves entry unset.
  if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) judged.entry = EntryId{st.st_dev, st.st_ino};
  return judged;
}

std::expected<HeldPath, std::string> path_hold(const JudgedPath& judged, MissingFolders missing) {
  auto [folders, name] = folder_and_name(judged.resolved);
  // "/" ends here, which is why path_open_judged handles it separately.
  if (name.empty()) return std::unexpected(fmt::format("{} names no entry inside a folder", judged.shown));
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("Cannot reach {}: {}", judged.shown, std::strerror(errno)));
  auto matches_judged = [&](std::size_t depth) {
    // The identity is compared at one depth only. With known_depth 2, depths 0, 1 and 3 pass,
    // since arriving at the same deepest folder is what counts.
    return depth != judged.known_depth || fd_id(fd.get()) == std::optional<EntryId>(judged.known_folder);
  };
  if (!matches_judged(0)) return std::unexpected(path_changed_text(judged.shown));
  std::size_t depth = 0;
  for (const std::string& part : folders) {
    UniqueFd next = open_folder_at(fd.get(), part);
    // A folder that was missing when judged may be made now; one that existed must still be there.
    if (!next && errno == ENOENT && missing == MissingFolders::Create && depth >= judged.known_depth) {
      // EEXIST means someone else made the entry first; opening it again below decides whether it
      // is a real folder.
      if (::mkdirat(fd.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("Cannot create the folders of {}: {}", judged.shown, std::strerror(errno)));
      next = open_folder_at(fd.get(), part);
    }
    if (!next && (errno == ELOOP || errno == ENOTDIR)) return std::unexpected(path_changed_text(judged.shown));
    // With known_depth 2, a folder missing at index 1 was there before, so the path changed; one
    // missing at index 2 was already absent and gets the plain "Cannot reach" message.
    if (!next && errno == ENOENT && depth < judged.known_depth) return std::unexpected(path_changed_text(judged.shown));
    if (!next) return std::unexpected(fmt::format("Cannot reach {}: {}", judged.shown, std::strerror(errno)));
    fd = std::move(next);
    ++depth;
    if (!matches_judged(depth)) return std::unexpected(path_changed_text(judged.shown));
  }
  // The descriptor stays on this folder even if its path is renamed or replaced, so later work
  // should go through the folder and name, not the path text.
  return HeldPath{std::move(fd), std::move(name)};
}

std::optional<EntryId> held_entry_id(const HeldPath& held) {
  struct stat st{};
  if (::fstatat(held.folder.get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return EntryId{st.st_dev, st.st_ino};
}

std::optional<std::string> held_entry_changed(const HeldPath& held, const JudgedPath& judged) {
  const std::optional<EntryId> now = held_entry_id(held);
  // An entry that is gone does not count as changed, but one that appeared where none was judged
  // does.
  if (!now || now == judged.entry) return std::nullopt;
  return path_changed_text(judged.shown);
}

std::expected<OpenedEntry, std::string> path_open_judged(const JudgedPath& judged, std::string_view failure) {
  // Reads errno when called, so it must come directly after the failing call.
  auto failed = [&] { return std::unexpected(fmt::format("{} {}: {}", failure, judged.shown, std::strerror(errno))); };
  UniqueFd folder;
  std::string name;
  if (judged.resolved == "/") {
    folder = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // "/" has no parent to be looked up in, so it is examined as "." within itself.
    name.push_back('.');  // not `name = "."`: g++ 12 warns wrongly (-Wstringop-overflow) about that assignment
    if (!folder) return failed();
  } else {
    HeldPath held = TRY(path_hold(judged));
    folder = std::move(held.folder);
    name = std::move(held.name);
  }
  struct stat before{};
  if (::fstatat(folder.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return failed();
  const EntryId found{before.st_dev, before.st_ino};
  // A link where a followed path was judged, or another entry under the judged name, is not read.
  if (S_ISLNK(before.st_mode) || (judged.entry && !(found == *judged.entry)))
    return std::unexpected(path_changed_text(judged.shown));
  OpenedEntry opened;
  opened.st = before;
  // Pipes, sockets and devices come back with st filled in but no descriptor, so callers must
  // check fd before reading.
  if (!S_ISDIR(before.st_mode) && !S_ISREG(before.st_mode)) return opened;
  // O_NONBLOCK matters if a pipe takes the regular file's place before the open, which would
  // otherwise wait for a writer.
  const int flags = S_ISDIR(before.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
  opened.fd = UniqueFd(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.fd && (errno == ELOOP || errno == ENOTDIR)) return std::unexpected(path_changed_text(judged.shown));
  // Also refreshes st, so size and times describe the file actually opened.
  if (!opened.fd) return failed();
  // What was opened must be what was looked at: the name may have been swapped in between.
  if (::fstat(opened.fd.get(), &opened.st) != 0) return failed();
  if (!(EntryId{opened.st.st_dev, opened.st.st_ino} == found)) return std::unexpected(path_changed_text(judged.shown));
  return opened;
}

UniqueFd open_beneath(int root, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS && errno != EPERM) return UniqueFd();
  // A kernel without openat2 (or a filter that forbids it): the same walk, one folder at a time.
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd at;
  int dir = root;
  // Walks all parts but the last, which is opened at the end with the caller's flags.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      // EXDEV is also what openat2 reports for a path leaving the root. This walk is stricter: it
      // refuses even "a/../b", which stays inside.
      errno = EXDEV;
      return UniqueFd();
    }
    // The next folder is opened while dir is still valid, and only then does the assignment
    // replace the previous descriptor. root is not put into at, so it stays the caller's.
    at = open_folder_at(dir, parts[i]);
    if (!at) return at;
    dir = at.get();
  }
  if (parts.back() == "..") {
    errno = EXDEV;
    return UniqueFd();
  }
  return UniqueFd(::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

#include "tools/file_move_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/random.h"
#include "tools/tool_paths.h"

namespace fs = std::filesystem;

namespace {
std::string errno_text() { return std::strerror(errno); }

std::expected<void, std::string> copy_bytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text());
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno_text());
      done += w;
    }
  }
}

// Copies a file's content and permissions to a fresh temporary file beside the destination and renames it
// over the destination, so that it is either the old file or the complete new one.
std::expected<void, std::string> copy_over(const HeldPath& from, const HeldPath& to) {
  UniqueFd in(::openat(from.folder.get(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return std::unexpected(errno_text());
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_text());
  const std::string temp = to.name + ".move-" + uuid_v4().substr(0, 8);
  UniqueFd out(::openat(to.folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(errno_text());
  auto copied = copy_bytes(in.get(), out.get());
  if (copied && ::fchmod(out.get(), st.st_mode & 07777) != 0) copied = std::unexpected(errno_text());
  if (copied && ::close(out.release()) != 0) copied = std::unexpected(errno_text());
  if (copied && ::renameat(to.folder.get(), temp.c_str(), to.folder.get(), to.name.c_str()) != 0)
    copied = std::unexpected(errno_text());
  if (!copied) ::unlinkat(to.folder.get(), temp.c_str(), 0);
  return copied;
}

// Removes the folder `name` in `parent` with everything in it, by descriptors: no link inside is followed
// (a link is removed itself), and the folder opened must be the judged one.
std::expected<void, std::string> remove_tree(int parent, const std::string& name, std::optional<EntryId> expected) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
  if (expected && !(EntryId{st.st_dev, st.st_ino} == *expected)) return std::unexpected(std::string("changed"));
  DIR* dir = ::fdopendir(::dup(fd.get()));
  if (!dir) return std::unexpected(errno_text());
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    struct stat cst{};
    if (::fstatat(fd.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(std::move(child), S_ISDIR(cst.st_mode));
  }
  ::closedir(dir);
  for (const auto& [child, is_dir] : entries) {
    if (is_dir) {
      TRY(remove_tree(fd.get(), child, std::nullopt));
    } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(errno_text());
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno_text());
  return {};
}

// What a removal or a replacement would destroy, judged on the entry found in the held folder: the file
// system's root, the working folder, or a folder that holds the working folder. Entries are compared by
// device and inode, so no spelling of the path, no link, bind mount or letter case on a case-blind file
// system reaches them unnoticed.
enum class Guarded { None, Root, Workdir, HoldsWorkdir };

Guarded guarded_entry(const HeldPath& held, const std::optional<std::string>& workdir) {
  struct stat target{};
  if (::fstatat(held.folder.get(), held.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(target.st_mode))
    return Guarded::None;
  auto same = [&](const std::string& other) {
    struct stat st{};
    return ::stat(other.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
  };
  if (same("/")) return Guarded::Root;
  if (!workdir) return Guarded::None;
  char real[PATH_MAX];
  std::string folder = ::realpath(workdir->c_str(), real) ? std::string(real) : path_resolve_existing(path_normalize(*workdir));
  if (same(folder)) return Guarded::Workdir;
  while (folder != "/" && !folder.empty()) {
    folder = fs::path(folder).parent_path().string();
    if (same(folder)) return Guarded::HoldsWorkdir;
  }
  return Guarded::None;
}

std::optional<std::string> guard_refusal(Guarded guarded, std::string_view verb, const std::string& path) {
  switch (guarded) {
    case Guarded::None:
      return std::nullopt;
    case Guarded::Root:
      return "Refusing to " + std::string(verb) + " a drive or file system root";
    case Guarded::Workdir:
      return "Refusing to " + std::string(verb) + " the working folder itself";
    case Guarded::HoldsWorkdir:
      return fmt::format("Refusing to {} {}: it holds the working folder", verb, path);
  }
  return std::nullopt;
}

// The entry's status in the held folder, following a final link (what "exists" means for a move).
bool held_exists_followed(const HeldPath& held) {
  struct stat st{};
  return ::fstatat(held.folder.get(), held.name.c_str(), &st, 0) == 0;
}
}  // namespace

ToolText move_path(const JudgedPath& from, const JudgedPath& to, bool overwrite,
                   const std::optional<std::string>& workdir) {
  const std::string& f = from.shown;
  const std::string& t = to.shown;
  if (!from.entry) return std::unexpected(fmt::format("{} does not exist", f));
  HeldPath source = TRY(path_hold(from));
  if (auto changed = held_entry_changed(source, from)) return std::unexpected(std::move(*changed));
  if (!held_exists_followed(source)) return std::unexpected(fmt::format("{} does not exist", f));
  if (auto refused = guard_refusal(guarded_entry(source, workdir), "move", f)) return std::unexpected(std::move(*refused));
  HeldPath target = TRY(path_hold(to, MissingFolders::Create));
  if (auto changed = held_entry_changed(target, to)) return std::unexpected(std::move(*changed));
  if (!overwrite && held_exists_followed(target))
    return std::unexpected(fmt::format("{} already exists; set overwrite to replace it", t));
  if (auto refused = guard_refusal(guarded_entry(target, workdir), "replace", t)) return std::unexpected(std::move(*refused));
  struct stat from_st{};
  if (::fstatat(source.folder.get(), source.name.c_str(), &from_st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("{} does not exist", f));
  // What is there may be replaced only with `overwrite` (or when it is a link that leads nowhere); an entry
  // that appears after the check never is.
  const unsigned flags = overwrite || held_entry_id(target) ? 0 : RENAME_NOREPLACE;
  int renamed = ::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str(), flags);
  // A file system that cannot rename without replacing: nothing was at the destination when checked.
  if (renamed != 0 && errno == EINVAL && flags != 0)
    renamed = ::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str());
  if (renamed == 0) return fmt::format("Moved {} to {}", f, t);
  if (errno == EEXIST) return std::unexpected(fmt::format("{} already exists; set overwrite to replace it", t));
  auto failed = [&](std::string_view why) { return std::unexpected(fmt::format("Cannot move {} to {}: {}", f, t, why)); };
  if (!S_ISREG(from_st.st_mode)) return failed("cannot move a folder across drives");
  if (auto copied = copy_over(source, target); !copied) return failed(copied.error());
  if (::unlinkat(source.folder.get(), source.name.c_str(), 0) != 0) return failed(errno_text());
  return fmt::format("Moved {} to {}", f, t);
}

ToolText delete_path(const JudgedPath& judged, bool recursive, const std::optional<std::string>& workdir) {
  // The entry itself is acted on, never what a final link points to: "link/" and "link/." name the link.
  const std::string& path = judged.shown;
  const std::string normalized = path_normalize(path);
  if (normalized == "/" || normalized.empty() || fs::path(path).parent_path().empty())
    return std::unexpected("Refusing to delete a drive or file system root");
  if (workdir && normalized == path_normalize(*workdir))
    return std::unexpected("Refusing to delete the working folder itself");
  if (!judged.entry) {
    struct stat st{};
    if (::lstat(judged.resolved.c_str(), &st) != 0)
      return std::unexpected(fmt::format("Cannot delete {}: {}", path, errno_text()));
    return std::unexpected(path_changed_text(path));
  }
  HeldPath held = TRY(path_hold(judged));
  if (auto changed = held_entry_changed(held, judged)) return std::unexpected(std::move(*changed));
  if (auto refused = guard_refusal(guarded_entry(held, workdir), "delete", path)) return std::unexpected(std::move(*refused));
  struct stat st{};
  if (::fstatat(held.folder.get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("Cannot delete {}: {}", path, errno_text()));
  if (S_ISDIR(st.st_mode)) {
    if (recursive) {
      auto removed = remove_tree(held.folder.get(), held.name, judged.entry);
      if (!removed && removed.error() == "changed") return std::unexpected(path_changed_text(path));
      if (!removed) return std::unexpected(removed.error());
      return fmt::format("Deleted folder {}", path);
    }
    if (::unlinkat(held.folder.get(), held.name.c_str(), AT_REMOVEDIR) != 0)
      return std::unexpected(
          fmt::format("{} is a folder that is not empty; set recursive to delete it ({})", path, errno_text()));
    return fmt::format("Deleted folder {}", path);
  }
  if (::unlinkat(held.folder.get(), held.name.c_str(), 0) != 0) return std::unexpected(errno_text());
  return fmt::format("Deleted {}", path);
}

ToolText move_path(const std::string& from, const std::string& to, bool overwrite,
                   const std::optional<std::string>& workdir) {
  return move_path(path_judge(from, LinkUse::Itself), path_judge(to, LinkUse::Itself), overwrite, workdir);
}

ToolText delete_path(const std::string& path, bool recursive, const std::optional<std::string>& workdir) {
  return delete_path(path_judge(path, LinkUse::Itself), recursive, workdir);
}

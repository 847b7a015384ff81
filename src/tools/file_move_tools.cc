#include "tools/file_move_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/random.h"
#include "tools/tool_paths.h"

namespace fs = std::filesystem;

namespace {
std::string errno_text() { return std::strerror(errno); }

// Copies a file's content and permissions to a fresh temporary file beside `to` and renames it over `to`,
// so that `to` is either the old file or the complete new one.
std::expected<void, std::string> copy_over(const std::string& from, const std::string& to) {
  fs::path target(to);
  fs::path temp = target.parent_path() / (target.filename().string() + ".move-" + uuid_v4().substr(0, 8));
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(ec.message());
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    std::string err = errno_text();
    fs::remove(temp, ec);
    return std::unexpected(err);
  }
  return {};
}

// What a removal or a replacement of `path` would destroy, judged on the entry the system reaches (links
// and ".." on the way followed, a final link not): the file system's root, the working folder, or a folder
// that holds the working folder. Entries are compared by device and inode, so no spelling of the path, no
// link, bind mount or letter case on a case-blind file system reaches them unnoticed.
enum class Guarded { None, Root, Workdir, HoldsWorkdir };

Guarded guarded_entry(const std::string& path, const std::optional<std::string>& workdir) {
  struct stat target{};
  if (::lstat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return Guarded::None;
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
}  // namespace

ToolText move_path(const std::string& from, const std::string& to, bool overwrite,
                   const std::optional<std::string>& workdir) {
  struct stat from_st{}, to_st{};
  if (::stat(from.c_str(), &from_st) != 0) return std::unexpected(fmt::format("{} does not exist", from));
  if (auto refused = guard_refusal(guarded_entry(path_normalize(from), workdir), "move", from))
    return std::unexpected(std::move(*refused));
  if (::stat(to.c_str(), &to_st) == 0 && !overwrite)
    return std::unexpected(fmt::format("{} already exists; set overwrite to replace it", to));
  if (auto refused = guard_refusal(guarded_entry(path_normalize(to), workdir), "replace", to))
    return std::unexpected(std::move(*refused));
  fs::path parent = fs::path(to).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // rename replaces an existing file (or empty folder) at `to` in the same step as the move.
  if (::rename(from.c_str(), to.c_str()) == 0) return fmt::format("Moved {} to {}", from, to);
  auto failed = [&](std::string_view why) { return std::unexpected(fmt::format("Cannot move {} to {}: {}", from, to, why)); };
  if (!S_ISREG(from_st.st_mode)) return failed("cannot move a folder across drives");
  if (auto copied = copy_over(from, to); !copied) return failed(copied.error());
  std::error_code ec;
  fs::remove(from, ec);
  if (ec) return failed(ec.message());
  return fmt::format("Moved {} to {}", from, to);
}

ToolText delete_path(const std::string& path, bool recursive, const std::optional<std::string>& workdir) {
  // The entry itself is acted on, never what a final link points to: "link/" and "link/." name the link.
  const std::string normalized = path_normalize(path);
  if (normalized == "/" || normalized.empty() || fs::path(path).parent_path().empty())
    return std::unexpected("Refusing to delete a drive or file system root");
  if (workdir && normalized == path_normalize(*workdir))
    return std::unexpected("Refusing to delete the working folder itself");
  if (auto refused = guard_refusal(guarded_entry(normalized, workdir), "delete", path))
    return std::unexpected(std::move(*refused));
  struct stat st{};
  if (::lstat(normalized.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Cannot delete {}: {}", path, errno_text()));
  if (S_ISDIR(st.st_mode)) {
    if (recursive) {
      std::error_code ec;
      fs::remove_all(normalized, ec);
      if (ec) return std::unexpected(ec.message());
      return fmt::format("Deleted folder {}", path);
    }
    if (::rmdir(normalized.c_str()) != 0)
      return std::unexpected(
          fmt::format("{} is a folder that is not empty; set recursive to delete it ({})", path, errno_text()));
    return fmt::format("Deleted folder {}", path);
  }
  if (::unlink(normalized.c_str()) != 0) return std::unexpected(errno_text());
  return fmt::format("Deleted {}", path);
}

#include "storage/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

struct DataFolderLock {
  int fd = -1;  // closing it lets the lock go
  ~DataFolderLock() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {
// The locks this process holds, by the lock file's identity, so that a second application state of the
// process on the same folder (by whatever path) shares the first one's instead of finding it taken.
std::mutex g_mu;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<const DataFolderLock>> g_held;  // guarded by g_mu

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<void> folder_make(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (data_dir.has_parent_path()) std::filesystem::create_directories(data_dir.parent_path(), ec);
  if (ec) return fail_internal(ec.message());
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(command_error_from_errno(errno));
  return {};
}

// The process id the holder wrote into the file; none when it holds no number.
std::optional<long> holder_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const char* end = text + n;
  auto [at, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || pid <= 0 || (at != end && *at != '\n')) return std::nullopt;
  return pid;
}

std::unexpected<CommandError> in_use(const std::filesystem::path& data_dir, std::optional<long> pid) {
  const std::string by = pid ? fmt::format("another copy of Corvane (process {})", *pid) : "another copy of Corvane";
  return fail(kDataFolderInUseCode,
              fmt::format("The data folder {} is in use by {}. Only one copy can use a data folder at a time: "
                          "close the other one first.",
                          data_dir.string(), by),
              409);
}

void holder_write(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}
}  // namespace

Result<DataFolderLockRef> data_folder_lock(const std::filesystem::path& data_dir) {
  TRY(folder_make(data_dir));
  const std::filesystem::path file = data_dir / kDataFolderLockName;
  // Never through a link planted in its place: the lock is this folder's own file.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  const bool writable = fd >= 0;
  // A folder the program may only read still has its lock looked at, so that the copy that writes is told.
  const int open_error = errno;
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return fail_internal(fmt::format("The data folder {} cannot be locked: {}", data_dir.string(),
                                     errno_text(errno == ENOENT ? open_error : errno)));
  auto lock = std::make_shared<DataFolderLock>();
  lock->fd = fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail_internal(fmt::format("The data folder {} cannot be locked: {} is not a plain file",
                                     data_dir.string(), file.string()));

  std::lock_guard hold(g_mu);
  std::erase_if(g_held, [](const auto& entry) { return entry.second.expired(); });
  const std::pair key{st.st_dev, st.st_ino};
  if (auto held = g_held[key].lock()) return held;
  int taken = 0;
  while ((taken = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0) {
    if (errno == EWOULDBLOCK) return in_use(data_dir, holder_pid(fd));
    // No lock on this file system (a network share without its lock service): nothing can be told either
    // way, and refusing would stop a program that worked.
    std::fprintf(stderr, "The data folder %s cannot be locked here (%s): it is used without a lock.\n",
                 data_dir.c_str(), errno_text(errno).c_str());
  } else if (writable) {
    holder_write(fd);
  }
  g_held[key] = lock;
  return DataFolderLockRef(std::move(lock));
}

/*
 * Writes the whole content to a uniquely named temporary file, closes it, and renames it over the
 * target; a failure after the file is made removes it again.
 */
#include "platform/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/random.h"

namespace {
Result<void> write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    // One write may take only part of the content, so the loop goes on from `done`; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(command_error_from_errno(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

Result<void> file_write_replace(const std::filesystem::path& path, std::string_view content, FileAccess access) {
  std::filesystem::path temp = path;
  // Kept in the target's own folder, because a rename cannot cross file systems.
  temp += ".tmp-" + uuid_v4();
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(command_error_from_errno(errno));
  auto written = write_all(fd, content);
  // A failed close counts as a failed write, but does not hide an earlier error.
  if (::close(fd) != 0 && written) written = std::unexpected(command_error_from_errno(errno));
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return written;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail_internal(ec.message());
  }
  return {};
}

#include "platform/file_write.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/random.h"

Result<void> file_write_replace(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + uuid_v4();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(command_error_from_errno(errno));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      const int err = errno;
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return std::unexpected(command_error_from_errno(err));
    }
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

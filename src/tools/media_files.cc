/*
 * Reserves, fills, announces and reads back media files on disk. The steps fit in this order:
 * media_dir gives the folder, media_file_path claims an empty file in it, media_file_write fills
 * that file, media_line names it in a result, media_first_path recovers the path from such text,
 * and media_read_data_url turns it into a data URL. No state is kept in memory between calls; the
 * empty file itself keeps a name taken.
 */
#include "tools/media_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "platform/random.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kRefused = "Only files saved by Corvane tools can be previewed";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr int kNameAttempts = 64;  // fresh tags drawn before a full folder is reported

// Keys are lower case and carry no dot, because media_mime_type strips the dot and lowers the
// extension before comparing. An extension missing here, such as "svg", also makes the file
// impossible to preview.
constexpr std::pair<std::string_view, std::string_view> kPreviewTypes[] = {
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"}, {"gif", "image/gif"},
    {"wav", "audio/wav"}, {"mp3", "audio/mpeg"}, {"aiff", "audio/aiff"}, {"ogg", "audio/ogg"},
};

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return text;
}

// The path's components, without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path)
    if (!part.empty()) out.push_back(part);
  return out;
}

// The rules on the place and the type of a previewable file, for one absolute path.
bool preview_allowed(const fs::path& path, const fs::path& workspace_media) {
  if (!media_mime_type(path)) return false;
  // path_within compares names only, so "/ws/media/../x.png" would count as lying in "/ws/media"
  // if ".." were let through.
  for (const fs::path& part : path)
    if (part == "..") return false;
  // A "kestrova-media" folder counts wherever it lies, but only for files directly in it; the
  // workspace folder counts at any depth. So "/p/kestrova-media/sub/d.png" is refused and
  // "/ws/media/sub/deep/b.wav" is allowed.
  return path.parent_path().filename() == "kestrova-media" || path_within(path, workspace_media);
}

std::string errno_text(int err) { return std::strerror(err); }
}  // namespace

fs::path media_dir(const fs::path& workspace, const std::optional<std::string>& workdir) {
  if (workdir) return fs::path(*workdir) / "kestrova-media";
  return workspace / "media";
}

std::expected<fs::path, std::string> media_file_path(const fs::path& dir, std::string_view prefix, std::string_view ext) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Cannot create {}: {}", dir.string(), ec.message()));
  // Starting at EEXIST lets the first attempt run. Any other error ends the loop at once, since a
  // new tag helps only against a taken name.
  int err = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
    // Four hexadecimal digits give 65536 tags for each prefix, extension and second; the stamp is
    // read anew on each attempt.
    fs::path path = dir / fmt::format("{}-{}-{}.{}", prefix, local_stamp(), uuid_v4().substr(0, 4), ext);
    // O_EXCL makes the test for a free name and the creation one step; a name taken by a link,
    // even a dangling one, fails with EEXIST too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    err = errno;
  }
  return std::unexpected(fmt::format("Cannot create {}: {}", dir.string(), errno_text(err)));
}

std::expected<void, std::string> media_file_write(const fs::path& path, std::string_view bytes) {
  // Whatever took the fresh name's place meanwhile, only a regular file is written: a pipe must not hold
  // the call until a reader comes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st{};
  // O_NONBLOCK only keeps the open from waiting. A pipe that already has a reader opens normally,
  // and it is this check that turns it away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kNotRegular));
  }
  std::size_t done = 0;
  // One write may take fewer bytes than offered: if 4 of 10 are taken, the next call starts at
  // offset 4 with 6 left. An interrupted call took nothing and is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result belongs to the outcome.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::string media_line(const fs::path& path) { return std::string(kMediaLinePrefix) + path.string(); }

std::optional<std::string> media_first_path(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // On a last line without a newline, end is npos and substr takes the whole rest.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kMediaLinePrefix)) return std::string(line.substr(kMediaLinePrefix.size()));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> media_mime_type(const fs::path& path) {
  std::string ext = path.extension().string();
  // A name that is only a dot and a word, such as ".png", has no extension for std::filesystem and
  // ends here as well.
  if (ext.empty()) return std::nullopt;
  ext = to_lower_ascii(std::string_view(ext).substr(1));
  for (auto [known, type] : kPreviewTypes)
    if (ext == known) return type;
  return std::nullopt;
}

bool path_within(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, not characters: "/ws/media2/e.png" is not within "/ws/media". A
  // folder is within itself.
  const auto inner = components(path);
  const auto outer = components(folder);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

std::expected<std::string, std::string> media_read_data_url(std::string_view path_text, const fs::path& workspace) {
  const std::string text(trim(path_text));
  const fs::path path(text);
  const fs::path workspace_media = workspace / "media";
  if (!text.starts_with('/') || !preview_allowed(path, workspace_media)) return std::unexpected(std::string(kRefused));

  std::error_code ec;
  // canonical needs every part to exist, so a missing file ends here with the system's message.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(fmt::format("Cannot read {}: {}", text, ec.message()));
  // The folder is resolved like the file; if the workspace is reached through a link, the resolved
  // file would otherwise never begin with it.
  fs::path real_media = fs::weakly_canonical(workspace_media, ec);
  if (ec) real_media = workspace_media;
  if (!preview_allowed(real, real_media)) return std::unexpected(std::string(kRefused));

  // A pipe, a socket or a device under a picture's name must neither hold the open (waiting for a writer)
  // nor the read: it is opened without waiting and refused by its type.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(fmt::format("Cannot read {}: {}", text, errno_text(errno)));
  struct stat st{};
  const bool looked = ::fstat(fd, &st) == 0;
  // Meaningful only when fstat failed, and read before close can change it.
  const int err = errno;
  if (!looked || !S_ISREG(st.st_mode)) {
    ::close(fd);
    const std::string why = !looked                 ? errno_text(err)
                            : S_ISDIR(st.st_mode)   ? errno_text(EISDIR)
                                                    : std::string(kNotRegular);
    return std::unexpected(fmt::format("Cannot read {}: {}", text, why));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMediaPreviewLimit) {
    ::close(fd);
    return std::unexpected("File is too large to preview");
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero bytes left unfilled if the file ended early.
  bytes.resize(done);
  // The dereference holds because preview_allowed has just accepted real, which requires a known
  // type. The label follows the resolved name: a ".png" link to a ".gif" file is sent as
  // image/gif.
  std::string url = fmt::format("data:{};base64,", *media_mime_type(real));
  base64_append(url, as_bytes(bytes));
  return url;
}

Result<HttpClient> media_http_client() { return http_client_new(HttpClientConfig{.user_agent = std::string(kMediaUserAgent)}); }

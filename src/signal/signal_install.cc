/*
 * Installs signal-cli by fetching a release listing, picking one archive from it, streaming that
 * to disk while hashing it, and letting tar replace the cli folder once the hash agrees.
 * signal_install_run drives the steps in that order, and a step that fails hands back a sentence
 * that ends the run. The cli folder is not touched before the digest check has passed, so a failed
 * download or a wrong checksum leaves the former installation in place. g_installing is the one
 * piece of state kept between calls; signal_install_run neither reads nor sets it, so claiming and
 * releasing it is up to the caller.
 */
#include "signal/signal_install.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/endpoints.h"
#include "platform/file_write.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/text.h"
#include "signal/signal_daemon.h"

namespace fs = std::filesystem;

namespace {
constexpr long kConnectTimeoutMs = 20'000;
constexpr long kReleaseTimeoutMs = 30'000;
// Thirty minutes, because this bounds the whole archive transfer; the small JSON listing gets
// thirty seconds.
constexpr long kDownloadTimeoutMs = 1'800'000;
constexpr std::string_view kUserAgent = "kestrova-agent-desktop";
constexpr std::string_view kDigestPrefix = "sha256:";

std::atomic<bool> g_installing{false};

std::expected<HttpClient, std::string> setup_client() {
  auto client = http_client_new(HttpClientConfig{.user_agent = std::string(kUserAgent),
                                                 .connect_timeout_ms = kConnectTimeoutMs});
  if (!client) return std::unexpected(client.error().message);
  return *client;
}

// A transport error, a status outside 200 to 299 and unreadable JSON all come back as a plain
// sentence, so the caller passes the error on without sorting the cases.
std::expected<Json, std::string> setup_get_json(const std::string& url, const Cancel* cancel) {
  auto client = setup_client();
  if (!client) return std::unexpected(client.error());
  auto answer = http_send(*client, HttpRequest{.url = url,
                                               .headers = {{"Accept", "application/vnd.github+json"}},
                                               .timeout_ms = kReleaseTimeoutMs,
                                               .follow_redirects = true},
                          cancel);
  if (!answer) return std::unexpected(answer.error().message);
  if (answer->status < 200 || answer->status > 299) return std::unexpected(fmt::format("{} answered {}", url, answer->status));
  return json_parse_or_reason(answer->body);
}

std::string hex_of(const unsigned char* bytes, unsigned size) {
  std::string out;
  // The zero padding keeps two digits per byte: 0x0a becomes "0a", not "a". Without it the text
  // could never equal a listed digest that contains such a byte.
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// A running SHA-256 fed piece by piece, so the archive need not be held in memory. hex() finalises
// the context, so call it once, after the last add(). The object owns ctx and frees it when
// destroyed, so it must not be copied.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    return hex_of(digest, size);
  }
};
}  // namespace

// The exchange stores the new value and returns the old one in a single atomic step, so of two
// callers passing true at the same moment only one gets false back and may proceed. That caller
// has to pass false when it ends, or later attempts will look like a second installation.
bool signal_installing_swap(bool value) { return g_installing.exchange(value); }
bool signal_installing() { return g_installing.load(); }

std::string signal_release_url() { return endpoint_url("signal-release") + "/releases/latest"; }

// An empty version file gives an empty string, which is different from none.
std::optional<std::string> signal_installed_version(const fs::path& data_dir) {
  std::ifstream in(signal_cli_dir(data_dir) / "version.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::string(trim(utf8_lossy(text.str())));
}

std::optional<SignalAsset> signal_cli_asset_pick(const Json& release) {
  if (!release.is_object()) return std::nullopt;
  auto tag = release.find("tag_name");
  if (tag == release.end() || !tag->is_string()) return std::nullopt;
  std::string version = tag->get<std::string>();
  // "v0.13.12" is cut at index 1 and "vv0.13.12" at index 2, both leaving "0.13.12". A tag made
  // only of "v"s has no such index, and then the whole text is erased.
  const std::size_t first = version.find_first_not_of('v');
  version.erase(0, first == std::string::npos ? version.size() : first);
  const std::string wanted = fmt::format("signal-cli-{}-Linux-native.tar.gz", version);
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  for (const Json& asset : *assets) {
    if (!asset.is_object()) continue;
    auto name = asset.find("name");
    // The name must match exactly, so a neighbour such as the same name with ".asc" added is
    // passed over.
    if (name == asset.end() || !name->is_string() || name->get<std::string>() != wanted) continue;
    auto url = asset.find("browser_download_url");
    // The right name without a usable address ends the search instead of trying further assets.
    if (url == asset.end() || !url->is_string()) return std::nullopt;
    SignalAsset out{version, url->get<std::string>(), std::nullopt};
    // A missing digest is not refused here; it stays empty and signal_digest_check turns it down
    // later.
    if (auto digest = asset.find("digest"); digest != asset.end() && digest->is_string())
      out.digest = digest->get<std::string>();
    return out;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> signal_setup_download(const std::string& url, const fs::path& destination,
                                                              std::string_view stage, std::string_view label,
                                                              const SignalSetupEmit& emit, const Cancel* cancel) {
  auto client = setup_client();
  if (!client) return std::unexpected(fmt::format("Download failed: {}", client.error()));
  std::ofstream file;
  std::optional<std::uint64_t> total;
  std::uint64_t count = 0;
  std::optional<int> last_percent;
  bool first = true;
  std::string write_error;
  int status = 0;
  DigestContext digest;

  // Opens the file only after a good status, so an error page never overwrites the destination. It
  // has to run before on_data, which writes to that file. The status is kept for the failure
  // sentence below.
  auto on_head = [&](const HttpResponse& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    if (auto length = head.header("content-length")) {
      try {
        std::size_t used = 0;
        const std::uint64_t value = std::stoull(*length, &used);
        // The number counts only if the whole header was digits: for "123abc" three of six
        // characters are used and total stays empty. The length serves progress alone, so a bad
        // one costs the percentage, not the download.
        if (used == length->size()) total = value;
      } catch (...) {
      }
    }
    file.open(destination, std::ios::binary | std::ios::trunc);
    if (!file) {
      write_error = std::error_code(errno, std::system_category()).message();
      return false;
    }
    return true;
  };
  auto on_data = [&](std::string_view chunk) {
    file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!file) {
      write_error = std::error_code(errno, std::system_category()).message();
      return false;
    }
    digest.add(chunk);
    count += chunk.size();
    // Decimal megabytes, rounded down: 2,500,000 bytes show as "2 MB".
    const std::string text = fmt::format("{} {} MB", label, count / 1'000'000);
    if (total) {
      // The floor of 1 avoids dividing by zero when the announced length is 0, and the cap holds
      // the result at 100 if more bytes arrive than announced. With 1,250,000 of 2,500,000 bytes
      // it gives 50.
      const int percent = static_cast<int>(std::min<std::uint64_t>(count * 100 / std::max<std::uint64_t>(*total, 1), 100));
      // Sent only when the whole percent changes, so a transfer of many pieces yields at most 101
      // events, 0 to 100. Without a length there is no such brake and each piece sends one.
      if (first || percent != last_percent) emit(stage, percent, text);
      last_percent = percent;
    } else {
      emit(stage, std::nullopt, text);
    }
    first = false;
    return true;
  };
  auto sent = http_send_stream(*client,
                               HttpRequest{.url = url, .timeout_ms = kDownloadTimeoutMs, .follow_redirects = true},
                               cancel, on_data, on_head);
  // Checked first because a failed write also stops the transfer, and the disk's reason says more
  // than the transfer's.
  if (!write_error.empty()) return std::unexpected(write_error);
  if (!sent) return std::unexpected(fmt::format("Download failed: {}", sent.error().message));
  if (status < 200 || status > 299) return std::unexpected(fmt::format("Download failed ({})", status));
  if (!file.is_open()) {
    // An empty body: no piece arrived, but the file still has to exist (empty).
    file.open(destination, std::ios::binary | std::ios::trunc);
  }
  // The last buffered bytes may reach the disk only here, so a full disk can show up this late.
  // The digest is taken from the received bytes, not read back from the file, so it would not
  // reveal that.
  file.flush();
  if (!file) return std::unexpected(std::error_code(errno, std::system_category()).message());
  return digest.hex();
}

std::expected<void, std::string> signal_digest_check(const std::optional<std::string>& listed,
                                                     std::string_view actual_hex) {
  if (!listed || !listed->starts_with(kDigestPrefix))
    return std::unexpected(std::string("The signal-cli release lists no SHA-256 checksum for its archive, so it was not installed"));
  // Only the listed digest is lowered; actual_hex is compared as given and must already be
  // lower-case, as DigestContext::hex makes it.
  if (to_lower_ascii(std::string_view(*listed).substr(kDigestPrefix.size())) != actual_hex)
    return std::unexpected(std::string("The downloaded signal-cli archive does not match the release's checksum, so it was not installed"));
  return {};
}

std::expected<void, std::string> archive_unpack(const fs::path& archive, const fs::path& destination,
                                                const Cancel* cancel) {
  std::error_code ec;
  // Emptied first so that files of the former version do not mix with the new ones, and created
  // again because tar's -C needs an existing folder. Callers therefore verify the archive before
  // they get here.
  fs::remove_all(destination, ec);
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(ec.message());
  auto tar = program_find_on_path("tar");
  if (!tar) return std::unexpected(std::string("Could not unpack: tar was not found"));
  auto child = process_spawn(ProcessSpec{.program = tar->string(),
                                         .args = {"-xf", archive.string(), "-C", destination.string()},
                                         .in = StdioMode::Null});
  if (!child) return std::unexpected(fmt::format("Could not unpack: {}", child.error().message));
  std::string errors;
  const PumpResult ended = process_pump(*child, PumpOptions{.cancel = cancel,
                                                            .on_stdout = [](std::string_view) {},
                                                            .on_stderr = [&](std::string_view chunk) {
                                                              // The size is tested before appending, so the text
                                                              // can pass 64 KiB by at most one piece, while later
                                                              // output is still drained and dropped.
                                                              if (errors.size() < 64 * 1024) errors.append(chunk);
                                                            }});
  if (ended.end == PumpEnd::Failed) return std::unexpected(fmt::format("Could not unpack: {}", ended.error));
  if (ended.end == PumpEnd::Cancelled) return std::unexpected(std::string("Could not unpack: Cancelled"));
  // A missing exit status counts as failure, just like an unsuccessful one.
  if (!ended.exit || !ended.exit->success())
    return std::unexpected(fmt::format("Could not unpack: {}", trim(utf8_lossy(errors))));
  return {};
}

std::expected<std::string, std::string> signal_install_run(const fs::path& data_dir, const SignalSetupEmit& emit,
                                                           const Cancel* cancel) {
  const fs::path download_dir = data_dir / "signal" / "download";
  std::error_code ec;
  fs::create_directories(download_dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Sent before the first request, so progress shows while the listing is being fetched.
  emit("signal", 0, "signal-cli");
  auto release = setup_get_json(signal_release_url(), cancel);
  if (!release) return std::unexpected(release.error());
  auto asset = signal_cli_asset_pick(*release);
  if (!asset) return std::unexpected(std::string("Could not find the latest signal-cli release"));
  const fs::path archive = download_dir / "signal-cli.tar.gz";
  auto digest = signal_setup_download(asset->url, archive, "signal", "signal-cli", emit, cancel);
  if (!digest) return std::unexpected(digest.error());
  if (auto checked = signal_digest_check(asset->digest, *digest); !checked) {
    fs::remove(archive, ec);
    return std::unexpected(checked.error());
  }
  emit("extract", std::nullopt, "signal-cli");
  const fs::path cli_dir = signal_cli_dir(data_dir);
  if (auto unpacked = archive_unpack(archive, cli_dir, cancel); !unpacked) return std::unexpected(unpacked.error());
  fs::remove(archive, ec);
  // Finding nothing is not an error at this step; signal_cli_locate below gives the verdict. A
  // depth of 2 covers a layout like signal-cli-0.13.12/bin/signal-cli.
  if (auto program = file_find_recursive(cli_dir, "signal-cli", 2))
    fs::permissions(*program, fs::perms(0755), fs::perm_options::replace, ec);
  // Must follow the unpacking, which empties this folder and would take the version file with it.
  if (auto written = file_write_replace(cli_dir / "version.txt", asset->version); !written)
    return std::unexpected(written.error().message);
  if (!signal_cli_locate(data_dir))
    return std::unexpected(std::string("signal-cli was downloaded but could not be found. Try again."));
  return asset->version;
}

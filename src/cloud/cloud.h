// The hosted cloud instance: where each chat bot may run (the placement cache and the check every local
// start passes), the move of the local state to the instance, the instance's control, and the way back
// (the export download, the saved copy and the pull back into the local stores).
//
// Every call to the maker's service goes through remote_request; the sealed bundle itself travels
// straight to and from the storage address the service hands out, which must lie on the storage origin
// (the endpoints table's "cloud-storage" entry) over HTTPS.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_core.h"
#include "cloud/bundle.h"
#include "platform/json.h"
#include "platform/result.h"

// The last known placement of the user's bots: the settings row "cloudCache".
struct CloudCache {
  bool known = false;                         // the account uses the hosted cloud
  std::map<std::string, std::string> leases;  // bot key "platform:fingerprint" -> location
};

// The lease of a bot whose move to the cloud began and whose outcome is not known (the program ended during
// the hand-over, or the service's answers were lost): the bot starts here only once the service has said
// where it runs.
inline constexpr std::string_view kLeaseMoving = "moving";

// Whether a failed call to the service may have taken effect all the same: nothing came back, or a server
// error did.
bool remote_outcome_unclear(const CommandError& error);

// The first 16 bytes of the token's SHA-256 digest in lower-case hexadecimal (32 characters).
std::string bot_fingerprint(std::string_view token);
std::string bot_key(std::string_view platform, std::string_view fingerprint);
// The platform with the fingerprint of its stored bot token; none when no (non-empty) token is stored.
std::optional<std::pair<std::string, std::string>> local_bot_fingerprint(std::string_view platform);
// One entry of the service's bot list: (bot key, location) when platform, fingerprint and location are texts.
std::optional<std::pair<std::string, std::string>> bot_cloud_key(const Json& entry);

// Reads the stored text {"known", "leases"} or [known, leases]; none for a row of another shape, a wrong
// type or a key given twice (the text is read as it stands, so that a repeat is seen).
std::optional<CloudCache> cloud_cache_read(std::string_view text);
// The stored cache; the default for an absent or unreadable row. Never fails.
CloudCache cloud_cache_load(Db& db);
// Stores the cache as {"known": …, "leases": {…}}, the leases in byte order of their keys; a failure is
// dropped.
void cloud_cache_save(Db& db, const CloudCache& cache);

// Turns the platform's automatic start off in the settings.
[[nodiscard]] Result<void> bot_local_disable(AppCore& core, std::string_view platform);
// Whether the platform's bot may run on this computer: BOT_RUNS_IN_CLOUD 409 when the service (or, when
// the service cannot answer, the cached lease) places it in the cloud; BOT_MOVE_UNCONFIRMED 409 while a
// move whose outcome is unknown has not been answered for by the service.
[[nodiscard]] Result<void> cloud_bot_check(AppCore& core, std::string_view platform);
// Places one bot in the cloud or on this computer; the service's answer.
[[nodiscard]] Result<Json> cloud_set_bot(const AppCoreRef& core, std::string_view platform, std::string_view location);

// The argument of the move.
struct Selection {
  bool config = false;
  bool memories = false;
  bool skills = false;
  bool schedules = false;
  bool bots = false;
  bool secrets = false;
  bool sessions = false;
};
struct MoveInput {
  Selection selection;
  std::vector<std::string> bots;  // platforms whose bots move along, in the order given
  std::string timezone;
};
// Reads the argument's JSON text; a key given twice is refused ("duplicate field `{}`"), so the text as
// it came is read rather than an already parsed value, which keeps only the later of two.
std::expected<MoveInput, std::string> move_input_read(std::string_view text);

inline constexpr std::size_t kBundleMaxText = 209'715'200;  // 200 MiB of compact text

// Gathers the selected state into a bundle (its version 1 and creation time set); nothing is changed.
[[nodiscard]] Result<Bundle> cloud_bundle_gather(AppCore& core, const Selection& selection);
// The move: gather, write, seal, stop the moved bots, upload, complete; the service's completion answer.
[[nodiscard]] Result<Json> cloud_move(const AppCoreRef& core, const MoveInput& input);

// Opens an address in the user's browser; an error carries the opener's text.
using UrlOpener = std::function<Result<void>(const std::string& url)>;
// {"server": the service's answer, "localBots": platform -> fingerprint of each stored bot token}.
[[nodiscard]] Result<OrderedJson> cloud_status(AppCore& core);
[[nodiscard]] Result<void> cloud_portal(AppCore& core, const UrlOpener& open);
[[nodiscard]] Result<void> cloud_checkout(AppCore& core, const UrlOpener& open);
[[nodiscard]] Result<Json> cloud_power(AppCore& core, std::string_view action);
[[nodiscard]] Result<Json> cloud_logs(AppCore& core, std::uint64_t after);

[[nodiscard]] Result<Json> cloud_request_export(AppCore& core);
// The newest export, downloaded, opened and read.
[[nodiscard]] Result<Bundle> cloud_export_download(AppCore& core);
// Writes the newest export to `path` in the pretty form, without its secrets ("secrets" null), mode
// 0600, through a temporary file renamed over the target.
[[nodiscard]] Result<void> cloud_save_export(AppCore& core, const std::string& path);

struct PullBackResult {
  std::uint64_t memories_added = 0;
  std::uint64_t skills_written = 0;
  std::uint64_t schedules = 0;
  std::uint64_t allowed_users = 0;
  std::uint64_t sessions = 0;  // sessions that arrived or got new messages
  std::uint64_t agents = 0;
  // Not in the answer's JSON: the messages taken over and what was left out (also logged).
  std::uint64_t messages_added = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> unwritten;  // of `skipped`, the files that should have been written
};
OrderedJson pull_back_result_json(const PullBackResult& result);
// Merges an opened bundle into the local stores (version 1 only).
[[nodiscard]] Result<PullBackResult> bundle_apply(AppCore& core, const Bundle& bundle);
[[nodiscard]] Result<PullBackResult> cloud_pull_back(AppCore& core);

// The storage side of the transfers: the address check against the storage origin and the two requests,
// each on an HTTP client made for it alone (no sign-in header, no user agent), 600 s in all.
bool storage_address_allowed(std::string_view url);
[[nodiscard]] Result<void> storage_upload(const std::string& url, const std::string& sealed);
// Stops reading past `max_bytes` with DOWNLOAD_FAILED.
[[nodiscard]] Result<std::string> storage_download(const std::string& url, std::size_t max_bytes);

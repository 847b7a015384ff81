// Where each chat bot runs: the token fingerprint the service knows a bot by, the cache of the last
// known placements, the check that every local start of a bot passes, and the placing of one bot.
#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "cloud/cloud.h"
#include "gateway/bot_lifecycle.h"
#include "platform/crypto.h"
#include "platform/json_cursor.h"
#include "platform/random.h"
#include "storage/settings_store.h"

namespace {
// One settings row holds the whole cache as a JSON object: the `known` flag and `leases`, a map
// from a bot's key to its last noted location.
constexpr std::string_view kCacheRow = "cloudCache";
constexpr std::string_view kCloud = "cloud";

Result<void> runs_in_cloud() {
  return fail("BOT_RUNS_IN_CLOUD", "This bot runs in Corvane Cloud. Move it back to this computer first.", 409);
}

Result<void> move_unconfirmed() {
  return fail("BOT_MOVE_UNCONFIRMED",
              "Corvane Cloud has not confirmed where this bot runs since its move. It stays off here until Corvane "
              "Cloud can be asked: sign in, or try again in a moment.",
              409);
}
}  // namespace

// An error without a status, or one of 500 and above, leaves open whether the service carried the
// request out. A 404 counts as a clear refusal, a 503 does not.
bool remote_outcome_unclear(const CommandError& error) { return !error.status || *error.status >= 500; }

// Keeps the first 16 of the digest's 32 bytes, giving 32 hex characters. Another token gives
// another fingerprint, so leases noted for the old token no longer match.
std::string bot_fingerprint(std::string_view token) {
  const Sha256 digest = sha256_digest(as_bytes(token));
  return hex_lower(std::span(digest).first(16));
}

std::string bot_key(std::string_view platform, std::string_view fingerprint) {
  return fmt::format("{}:{}", platform, fingerprint);
}

// A missing token and an empty one both give nullopt, so callers need only one test for "no bot
// here".
std::optional<std::pair<std::string, std::string>> local_bot_fingerprint(std::string_view platform) {
  auto token = bot_token_get(platform);
  if (!token || token->empty()) return std::nullopt;
  return std::pair{std::string(platform), bot_fingerprint(*token)};
}

// Gives the bot's key first and its location second. An entry lacking one of the three strings
// gives nullopt; the location's value is not checked here.
std::optional<std::pair<std::string, std::string>> bot_cloud_key(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  for (const char* key : {"platform", "fingerprint", "location"})
    if (!entry.contains(key) || !entry[key].is_string()) return std::nullopt;
  return std::pair{bot_key(entry["platform"].get<std::string>(), entry["fingerprint"].get<std::string>()),
                   entry["location"].get<std::string>()};
}

std::optional<CloudCache> cloud_cache_read(std::string_view text) {
  static constexpr RecordField kFields[] = {{"known", FieldRule::Optional}, {"leases", FieldRule::Optional}};
  CloudCache cache;
  JsonCursor c(text);
  auto read = read_record(c, "CloudCache", kFields, 0, [&](std::size_t i) -> ReadOr<void> {
    // The index follows the order of kFields: 0 is `known`, 1 is `leases`. Reordering that table
    // means changing this test too.
    if (i == 0) return read_into(c.read_bool(), cache.known);
    return c.read_object([&](const std::string& key) -> ReadOr<void> {
      // This must come before the indexing below, which creates the entry and would make each key
      // look like a duplicate.
      if (cache.leases.contains(key)) return c.fail(fmt::format("duplicate field `{}`", key));
      return read_into(c.read_string(), cache.leases[key]);
    });
  });
  // Text left over after the record rejects the whole cache, so a partly read one is never
  // returned.
  if (!read || !c.at_end()) return std::nullopt;
  return cache;
}

// A row that is absent, empty or unreadable gives a default cache instead of an error, so callers
// have no failure to handle.
CloudCache cloud_cache_load(Db& db) {
  auto row = settings_get_text(db, kCacheRow);
  if (!row || !*row) return {};
  return cloud_cache_read(**row).value_or(CloudCache{});
}

void cloud_cache_save(Db& db, const CloudCache& cache) {
  Json value = Json::object();
  value["known"] = cache.known;
  value["leases"] = Json(cache.leases);
  (void)settings_put(db, kCacheRow, value);
}

Result<void> bot_local_disable(AppCore& core, std::string_view platform) {
  return bot_enabled_set(core, platform, false);
}

// Success means the bot may start here. The service's answer outranks the cached lease and is
// written back, so a later check without the service uses the newest known location.
Result<void> cloud_bot_check(AppCore& core, std::string_view platform) {
  CloudCache cache = cloud_cache_load(*core.db);
  auto local = local_bot_fingerprint(platform);
  // Without a token there is no fingerprint to look up, so this check has nothing to object to.
  if (!local) return {};
  const std::string key = bot_key(platform, local->second);
  auto lease = cache.leases.find(key);
  const bool leased_to_cloud = lease != cache.leases.end() && lease->second == kCloud;
  const bool moving = lease != cache.leases.end() && lease->second == kLeaseMoving;
  // Without the service to ask (signed out, or a sign-in that expired) the cached lease still holds: a
  // bot placed in the cloud stays there until it is brought back, and one whose move may have been taken
  // stays off until the service says, so that it never answers from two places.
  auto cached = [&]() -> Result<void> {
    if (moving) return move_unconfirmed();
    return leased_to_cloud ? runs_in_cloud() : Result<void>{};
  };
  // A bot in mid-move is asked about even while `known` is unset: on a first move the moving lease
  // is saved before anything sets that flag.
  if (!auth_user_get(core) || (!cache.known && !moving)) return cached();
  RemoteRequest request{.method = "POST",
                        .path = "/api/agent/cloud/bots/check",
                        .body = Json{{"fingerprint", local->second}, {"platform", platform}},
                        .timeout_ms = 15000};
  auto answer = remote_request(core, request, nullptr);
  if (!answer) {
    const auto status = answer.error().status;
    // A status below 500 is passed on and blocks the start, with the cache untouched. Server
    // errors and requests without a status fall back to the cached lease.
    if (status && *status < 500) return std::unexpected(std::move(answer).error());
    return cached();
  }
  const bool has_location = answer->is_object() && answer->contains("location") && (*answer)["location"].is_string();
  const std::string location = has_location ? (*answer)["location"].get<std::string>() : "none";
  // An answer without a string location is handled like "none": the lease goes, and with it a
  // pending move, so the start is allowed.
  if (location == "none") {
    cache.leases.erase(key);
  } else {
    cache.leases[key] = location;
  }
  cloud_cache_save(*core.db, cache);
  if (location == kCloud) return runs_in_cloud();
  return {};
}

// Moving to the cloud turns the bot off here before the service is asked. Moving to "desktop" only
// changes the recorded location; nothing here enables or starts the bot again.
Result<Json> cloud_set_bot(const AppCoreRef& core, std::string_view platform, std::string_view location) {
  TRY(platform_validate(platform));
  if (location != "cloud" && location != "desktop") return fail("VALIDATION_ERROR", "Unknown location", 400);
  auto local = local_bot_fingerprint(platform);
  if (!local) return fail("VALIDATION_ERROR", "Add the bot token first", 400);
  const std::string key = bot_key(platform, local->second);
  // Loads the cache afresh on each call and changes just this bot's lease, so the other bots'
  // entries are carried over.
  auto lease_note = [&](std::optional<std::string_view> lease) {
    CloudCache cache = cloud_cache_load(*core->db);
    if (lease)
      cache.leases[key] = std::string(*lease);
    else
      cache.leases.erase(key);
    cloud_cache_save(*core->db, cache);
  };
  if (location == kCloud) {
    gateway_stop(*core, platform);
    // If disabling fails, the function returns before the lease is noted and before any request is
    // sent.
    TRY(bot_local_disable(*core, platform));
    // Until the service's answer is known, no start here passes the placement check without asking it.
    lease_note(kLeaseMoving);
  }
  RemoteRequest request{
      .method = "PUT",
      .path = "/api/agent/cloud/bots",
      .body = Json{{"fingerprint", local->second}, {"location", location}, {"platform", platform}},
      .timeout_ms = 20000};
  auto answer = remote_request(*core, request, nullptr);
  if (!answer) {
    // Only a clear refusal drops the moving lease. After a timeout without a status it stays, and
    // cloud_bot_check then holds the bot back until the service has answered.
    if (location == kCloud && !remote_outcome_unclear(answer.error())) lease_note(std::nullopt);
    return std::unexpected(std::move(answer).error());
  }
  CloudCache cache = cloud_cache_load(*core->db);
  // From here on cloud_bot_check asks the service whenever a user is signed in, also about bots
  // that have no lease.
  cache.known = true;
  cache.leases[key] = std::string(location);
  cloud_cache_save(*core->db, cache);
  return answer;
}

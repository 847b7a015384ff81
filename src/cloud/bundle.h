// The cloud bundle: the one document that carries the agent's local state to the hosted instance and
// back. It is written compact (the text that is sealed) or pretty (a copy saved for the user), sealed
// with a key made for that one bundle into "KVAB1" + nonce + ciphertext + tag, and read back by a reader
// that names the place of the first fault. Nothing here touches the disk or holds a lock.
//
// Failures (CommandError):
//   sealing    INTERNAL 500 the random source's text, or "encrypt failed"
//   key text   VALIDATION_ERROR 400 "Bad key"
//   opening    VALIDATION_ERROR 400 "Not a Corvane bundle", "The bundle key does not match"
//   reading    VALIDATION_ERROR 400 "Bundle is damaged: {fault} at line {} column {}"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/result.h"
#include "storage/agents_store.h"
#include "storage/app_config.h"
#include "storage/gateway_store.h"
#include "storage/schedules_store.h"
#include "storage/sessions_store.h"

inline constexpr std::string_view kBundleMagic = "KVAB1";
inline constexpr std::size_t kBundleOverhead = 5 + 12 + kGcmTagBytes;  // 33 bytes around the ciphertext

struct MemoryEntry {
  std::string target;
  std::string content;
  std::int64_t updated_at = 0;
};

// One skill as the bundle carries it (the skills folder's own listing entry is SkillEntry).
struct SkillBundleEntry {
  std::string name;
  std::string text;  // the whole SKILL.md
  std::int64_t updated_at = 0;
};

struct BotsEntry {
  std::vector<AllowedUser> allowed;
  std::vector<BotChat> chats;
};

struct MessageEntry {
  std::string role;
  std::string content;
  std::optional<Json> payload;
  std::int64_t created_at = 0;
  // The payload as the store holds it, in place of `payload` for rows copied out of the store: checked to
  // be one JSON value but not read into a tree, which on a move of many conversations cost more than the
  // rest of gathering them.
  std::optional<std::string> payload_text;
};

struct SessionEntry {
  Session session;
  std::vector<MessageEntry> messages;
};

struct AgentEntry {
  Agent agent;
  std::vector<std::pair<std::string, std::string>> knowledge;  // (file name, text)
};

struct Bundle {
  std::uint32_t version = 0;
  std::int64_t created_at = 0;
  std::optional<AppConfig> config;
  std::optional<std::vector<MemoryEntry>> memories;
  std::optional<std::vector<SkillBundleEntry>> skills;
  std::optional<std::vector<Schedule>> schedules;
  std::optional<BotsEntry> bots;
  std::optional<std::map<std::string, std::string>> secrets;
  std::optional<std::vector<SessionEntry>> sessions;
  std::optional<std::vector<AgentEntry>> agents;
};

// The two written forms: the same ten keys in order, every record key present, free-form values with
// sorted keys; they differ only in white space (pretty: two spaces per level).
[[nodiscard]] Result<std::string> bundle_write_compact(const Bundle& bundle);
[[nodiscard]] Result<std::string> bundle_write_pretty(const Bundle& bundle);

// A fresh 32-byte key from the system's random source.
[[nodiscard]] Result<Aes256Key> bundle_key_new();
std::string bundle_key_hex(const Aes256Key& key);
// The service's "keyHex": a string of 64 hexadecimal digits (either case) after trimming white space.
[[nodiscard]] Result<Aes256Key> bundle_key_read(const Json& key_hex);

[[nodiscard]] Result<std::string> bundle_seal(std::string_view plaintext, const Aes256Key& key);
// Seals with a given nonce; tests use it to compare with an independent sealer.
[[nodiscard]] Result<std::string> bundle_seal_with_nonce(std::string_view plaintext, const Aes256Key& key,
                                                         const GcmNonce& nonce);
[[nodiscard]] Result<std::string> bundle_open(std::string_view sealed, const Aes256Key& key);
[[nodiscard]] Result<Bundle> bundle_parse(std::string_view text);

#include "storage/secret_store.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "storage/config_rules.h"
#include "storage/provider_presets.h"
#include "storage/secret_redact.h"

namespace {

constexpr std::array<std::string_view, 12> kFixedNames = {
    "anthropic-api-key", "openai-api-key",   "telegram-bot-token", "discord-bot-token",
    "slack-bot-token",   "slack-app-token",  "email-password",     "connector-tokens",
    "refresh-token",     "search-brave-key", "search-tavily-key",  "media-openai-key",
};

constexpr std::string_view kProviderKeyPrefix = "provider-key:";
constexpr std::string_view kMcpTokenPrefix = "mcp-token:";
constexpr const char* kKeyType = "user";

std::atomic<key_serial_t> g_keyring{KEY_SPEC_USER_KEYRING};

// The key holding the entry, or none. Every call builds its own description and searches anew.
std::optional<key_serial_t> key_find(key_serial_t keyring, const std::string& description) {
  const long key = keyctl_search(keyring, kKeyType, description.c_str(), 0);
  if (key < 0) return std::nullopt;
  return static_cast<key_serial_t>(key);
}

// Reads a key's payload and wipes the kernel's copy from our heap before freeing it.
std::optional<std::string> key_read(key_serial_t key) {
  void* buffer = nullptr;
  const long size = keyctl_read_alloc(key, &buffer);
  if (size < 0 || !buffer) return std::nullopt;
  std::string value(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
  explicit_bzero(buffer, static_cast<std::size_t>(size));
  std::free(buffer);
  return value;
}

void key_remove(key_serial_t keyring, const std::string& description) {
  const auto key = key_find(keyring, description);
  if (!key) return;
  // Invalidating drops the key from every keyring at once; unlinking is the fallback when the kernel
  // refuses that, and a failure of both leaves the old value in place.
  if (keyctl_invalidate(*key) < 0) keyctl_unlink(*key, keyring);
}

std::optional<std::string> entry_description(std::string_view name) {
  const auto entry = secret_store_entry(name);
  if (!entry) return std::nullopt;
  return secret_store_key_description(*entry);
}

}  // namespace

bool provider_key_secret_allowed(std::string_view name) {
  if (!name.starts_with(kProviderKeyPrefix)) return false;
  const ProviderPreset* preset = provider_preset_find(name.substr(kProviderKeyPrefix.size()));
  return preset && !preset->local;
}

bool secret_store_name_allowed(std::string_view name) {
  for (std::string_view fixed : kFixedNames)
    if (name == fixed) return true;
  if (provider_key_secret_allowed(name)) return true;
  if (name.starts_with(kMcpTokenPrefix)) return mcp_server_name_valid(name.substr(kMcpTokenPrefix.size()));
  return false;
}

std::optional<SecretStoreEntry> secret_store_entry(std::string_view name) {
  if (!secret_store_name_allowed(name)) return std::nullopt;
  return SecretStoreEntry{std::string(kSecretStoreService), std::string(name)};
}

std::string secret_store_key_description(const SecretStoreEntry& entry) {
  return entry.service + ":" + entry.user;
}

namespace {
// The text of the key with this description; none when the description was refused, nothing is kept under
// it, it cannot be read, or it is empty.
std::optional<std::string> description_read(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  const auto key = key_find(secret_store_keyring(), *description);
  if (!key) return std::nullopt;
  auto value = key_read(*key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool description_write(const std::optional<std::string>& description, std::string_view value) {
  if (!description) return false;
  const key_serial_t keyring = secret_store_keyring();
  if (value.empty()) {
    // The kernel keeps no empty "user" key; removing the entry gives what an empty value reads as.
    key_remove(keyring, *description);
    return !key_find(keyring, *description);
  }
  // add_key replaces the payload of a key with the same description in that keyring atomically.
  return add_key(kKeyType, description->c_str(), value.data(), value.size(), keyring) >= 0;
}
}  // namespace

std::optional<std::string> secret_store_get(std::string_view name) { return description_read(entry_description(name)); }

bool secret_store_set(std::string_view name, std::string_view value) {
  return description_write(entry_description(name), value);
}

bool secret_store_has(std::string_view name) { return secret_store_get(name).has_value(); }

namespace {
// "io.kestrova.agent.desktop.origin:{name}": not under the secrets' own prefix, so the redaction that
// reads every secret of the keyring leaves it alone.
std::optional<std::string> origin_description(std::string_view name) {
  if (!secret_store_name_allowed(name)) return std::nullopt;
  return std::string(kSecretStoreService) + ".origin:" + std::string(name);
}
}  // namespace

// The origin kept for the entry goes with it: a key saved again is bound again where it is saved.
void secret_store_delete(std::string_view name) {
  const auto description = entry_description(name);
  if (!description) return;
  key_remove(secret_store_keyring(), *description);
  key_remove(secret_store_keyring(), *origin_description(name));
}

std::optional<std::string> secret_store_origin_get(std::string_view name) {
  return description_read(origin_description(name));
}

bool secret_store_origin_set(std::string_view name, std::string_view origin) {
  return description_write(origin_description(name), origin);
}

void secret_store_set_keyring(key_serial_t keyring) { g_keyring.store(keyring); }

key_serial_t secret_store_keyring() { return g_keyring.load(); }

bool secret_store_use_private_keyring() {
  if (keyctl_join_session_keyring(nullptr) < 0) return false;
  secret_store_set_keyring(KEY_SPEC_SESSION_KEYRING);
  return true;
}

namespace {
// The values of every entry of the store's keyring that are at least `min_bytes` long.
std::vector<std::string> stored_values(std::size_t min_bytes) {
  std::vector<std::string> values;
  void* raw = nullptr;
  const long size = keyctl_read_alloc(secret_store_keyring(), &raw);
  if (size < 0 || !raw) return values;
  const auto* keys = static_cast<const key_serial_t*>(raw);
  const std::string prefix = std::string(kSecretStoreService) + ":";
  for (std::size_t i = 0; i < static_cast<std::size_t>(size) / sizeof(key_serial_t); ++i) {
    char* described = nullptr;
    if (keyctl_describe_alloc(keys[i], &described) < 0 || !described) continue;
    // "{type};{uid};{gid};{perm};{description}"
    const std::string_view text(described);
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) at = text.find(';', at == 0 ? 0 : at + 1);
    const bool ours = text.starts_with("user;") && at != std::string_view::npos &&
                      text.substr(at + 1).starts_with(prefix);
    std::free(described);
    if (!ours) continue;
    if (auto value = key_read(keys[i]); value && value->size() >= min_bytes) values.push_back(std::move(*value));
  }
  std::free(raw);
  return values;
}
}  // namespace

RedactedText::~RedactedText() {
  for (Mark& mark : marks)
    if (mark.secret) explicit_bzero(mark.original.data(), mark.original.size());
}

RedactedText secret_values_redact_marked(std::string_view text) {
  RedactedText out;
  std::vector<std::string> values = text.size() < kSecretRedactMinBytes ? std::vector<std::string>()
                                                                         : stored_values(kSecretRedactMinBytes);
  // Every place where a value stands in the original text; where several start at one place, the longest
  // (a value that holds another) is taken, and a place inside one taken is not a place of its own.
  struct Hit {
    std::size_t at;
    const std::string* value;
  };
  std::vector<Hit> hits;
  for (const std::string& value : values)
    for (std::size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1))
      hits.push_back(Hit{at, &value});
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.at != b.at ? a.at < b.at : a.value->size() > b.value->size();
  });
  std::vector<std::size_t> secret_marks;
  std::size_t copied = 0;
  for (const Hit& hit : hits) {
    if (hit.at < copied) continue;
    out.text.append(text.substr(copied, hit.at - copied));
    secret_marks.push_back(out.text.size());
    out.marks.push_back(RedactedText::Mark{out.text.size(), *hit.value, true});
    out.text.append(kRedactedMark);
    copied = hit.at + hit.value->size();
  }
  out.text.append(text.substr(copied));
  out.holds_secret = !secret_marks.empty();
  for (std::string& value : values) explicit_bzero(value.data(), value.size());
  // The marks the text held itself. Two marks never overlap ("[" only starts one and "]" only ends it),
  // so one scan finds every mark of the redacted text.
  for (std::size_t at = out.text.find(kRedactedMark); at != std::string::npos;
       at = out.text.find(kRedactedMark, at + kRedactedMark.size()))
    if (!std::binary_search(secret_marks.begin(), secret_marks.end(), at))
      out.marks.push_back(RedactedText::Mark{at, std::string(kRedactedMark), false});
  std::sort(out.marks.begin(), out.marks.end(),
            [](const RedactedText::Mark& a, const RedactedText::Mark& b) { return a.at < b.at; });
  return out;
}

std::string secret_values_redact(std::string text) {
  return std::move(secret_values_redact_marked(text).text);
}

// The only road to the user's secrets (API keys, bot tokens, the e-mail password, sign-in, connector and
// MCP server tokens): get, set, has and delete of text values under names an allowlist accepts.
//
// Secrets live in the Linux kernel key retention service, one "user" key per secret, described as
// "io.kestrova.agent.desktop:{name}" and linked into one keyring: the user keyring unless the process
// chose another (tests and the headless harness use a private session keyring). No operation fails
// loudly: a refused name or a keyring failure reads as a missing secret or a write that did not happen,
// and each caller decides what to tell the user. Values are never logged or put into an error text.
//
// Thread-safe and without a cache: each call goes to the kernel, so a value written by one task is seen
// by the next read of any task.
#pragma once

#include <keyutils.h>

#include <optional>
#include <string>
#include <string_view>

// The service part of every entry: the application identifier followed by ".desktop".
inline constexpr std::string_view kSecretStoreService = "io.kestrova.agent.desktop";

// One entry of the credential store: the service and the secret's name exactly as given.
struct SecretStoreEntry {
  std::string service;
  std::string user;
};

// One of the twelve fixed names, "provider-key:{id}" of a preset that needs a key, or
// "mcp-token:{server}" of a valid MCP server name. Compared byte for byte.
bool secret_store_name_allowed(std::string_view name);
// "provider-key:" followed by the id of a preset that is not local.
bool provider_key_secret_allowed(std::string_view name);

// The entry for an allowed name; none for a refused one.
std::optional<SecretStoreEntry> secret_store_entry(std::string_view name);
// The kernel key's description of an entry: "{service}:{user}".
std::string secret_store_key_description(const SecretStoreEntry& entry);

// The stored text; absent when the name is refused, nothing is stored, the key cannot be read, or the
// stored text is empty.
std::optional<std::string> secret_store_get(std::string_view name);
// Stores the value in place of any earlier one; false when the name is refused or the keyring refused
// the write (a value longer than 32767 bytes is refused by the kernel). An empty value removes the
// entry, as the kernel keeps no empty keys; it then reads absent, as an empty value would.
bool secret_store_set(std::string_view name, std::string_view value);
// Whether secret_store_get gives a value.
bool secret_store_has(std::string_view name);
// Removes the entry; a refused or missing name and any keyring failure are ignored.
void secret_store_delete(std::string_view name);

// The origin a secret may be sent to ("https://host:443"), kept beside the secret in the same keyring, which
// no command the program starts can reach: the settings document can be rewritten by any program of the
// user, the keyring cannot. Its description has a service part of its own, so it is never taken for a
// secret's value. Absent when the name is refused or nothing is kept.
std::optional<std::string> secret_store_origin_get(std::string_view name);
// Keeps the origin for the name in place of any earlier one; an empty origin removes it. False when the
// name is refused or the keyring refused the write.
bool secret_store_origin_set(std::string_view name, std::string_view origin);

// What a stored secret's value is replaced by.
inline constexpr std::string_view kRedactedMark = "[redacted]";
// Shorter values would blank out ordinary words of a text; no real key or token is that short. One length
// for every output, a command's and a file tool's alike, so that the file tools' write-back check
// (storage/secret_redact.h) knows every secret that any output hid.
inline constexpr std::size_t kSecretRedactMinBytes = 4;

// The text with the value of every stored secret of at least kSecretRedactMinBytes replaced by
// kRedactedMark: for tool outputs and error texts before they are stored, sent as events or sent to a model.
std::string secret_values_redact(std::string text);

// The keyring that holds the entries, process-wide; KEY_SPEC_USER_KEYRING unless set.
void secret_store_set_keyring(key_serial_t keyring);
key_serial_t secret_store_keyring();
// Joins a fresh anonymous session keyring and keeps the entries there, so nothing reaches the user's
// own keyring. The session keyring belongs to the calling thread and to the threads it starts
// afterwards: call this before starting the threads that use the store. False when the kernel refused.
bool secret_store_use_private_keyring();

// The system's random source and the encodings built on it: bearer tokens, UUIDs, base64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>

#include "platform/result.h"

// Fills the buffer from getrandom(2), else /dev/urandom.
[[nodiscard]] Result<void> random_fill(std::span<std::uint8_t> out);
// 32 random bytes as unpadded base64url: always 43 characters.
[[nodiscard]] Result<std::string> random_token();
// A random UUID version 4 in its hyphenated lower-case form.
std::string uuid_v4();
// Whether the text has the form of a UUID: 8-4-4-4-12 hexadecimal digits of either case. Ids of that form
// are safe to use as a file name.
bool uuid_form(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);  // unpadded
std::optional<std::string> base64url_decode(std::string_view text);  // padding optional
std::string base64_encode(std::span<const std::uint8_t> bytes);     // standard, padded
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);  // base64_encode onto the end of out
std::optional<std::string> base64_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

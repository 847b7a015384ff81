// The cryptographic primitives of the program, on OpenSSL's EVP interface: SHA-256, AES-256-GCM and the
// lower-case hexadecimal form of bytes. Random bytes come from platform/random.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

using Sha256 = std::array<std::uint8_t, 32>;
using Aes256Key = std::array<std::uint8_t, 32>;
using GcmNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kGcmTagBytes = 16;

Sha256 sha256_digest(std::span<const std::uint8_t> bytes);

// Encrypts with no associated data and appends the ciphertext (as long as the plaintext) and then the
// 16-byte tag to `out`. INTERNAL "encrypt failed" when the cipher refuses.
[[nodiscard]] Result<void> aes256gcm_seal_append(const Aes256Key& key, const GcmNonce& nonce,
                                                 std::string_view plaintext, std::string& out);
// Decrypts ciphertext followed by its 16-byte tag; none when the tag does not verify (wrong key, or any
// byte changed) or the input is shorter than a tag. No plaintext leaves on failure.
std::optional<std::string> aes256gcm_open(const Aes256Key& key, const GcmNonce& nonce,
                                          std::string_view ciphertext_and_tag);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

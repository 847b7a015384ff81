/*
 * Wraps OpenSSL's EVP calls for hashing and AES-256-GCM, and spells bytes as hexadecimal. Sealing
 * and opening take the same path: gcm_context prepares a context for one message, cipher_update
 * feeds the text through it, and the final call completes the tag or checks it. The caller must
 * never use a nonce twice with one key, since GCM loses its protection then.
 */
#include "platform/crypto.h"

#include <limits>
#include <memory>

#include <openssl/evp.h>

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// GCM's own limit on one message: 2^39 - 256 bits of plaintext, 2^36 - 32 bytes.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP update calls take an int length, so longer input goes in pieces: 2,684,354,560 bytes become
// two of 1,073,741,823 and one of 536,870,914.
constexpr int kChunk = std::numeric_limits<int>::max() / 2;

CipherCtx gcm_context(const Aes256Key& key, const GcmNonce& nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The cipher is chosen first, without key or nonce: the nonce length can be set only on a chosen
  // cipher, and must be set before the nonce is read.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return nullptr;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return nullptr;
  if (init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return nullptr;
  return ctx;
}

// Runs the cipher over `in` in pieces that fit an int, writing to `out` (as long as `in`).
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  std::size_t done = 0;
  while (done < size) {
    const int piece = static_cast<int>(std::min<std::size_t>(size - done, kChunk));
    int written = 0;
    // GCM gives out as many bytes as it takes in, so any other count is a failure and `done`
    // serves as the offset into both buffers.
    if (update(ctx, out + done, &written, in + done, piece) != 1 || written != piece) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}
}  // namespace

Sha256 sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

Result<void> aes256gcm_seal_append(const Aes256Key& key, const GcmNonce& nonce, std::string_view plaintext,
                                   std::string& out) {
  if (plaintext.size() > kGcmMaxPlaintext) return fail_internal("encrypt failed");
  CipherCtx ctx = gcm_context(key, nonce, true);
  if (!ctx) return fail_internal("encrypt failed");
  const std::size_t start = out.size();
  bool sealed = false;
  // The cipher writes every byte of the new room, so it is not cleared first: on a large bundle the
  // clearing pass costs a good part of the encryption itself.
  out.resize_and_overwrite(start + plaintext.size() + kGcmTagBytes, [&](char* data, std::size_t size) {
    auto* dst = reinterpret_cast<std::uint8_t*>(data) + start;
    int tail = 0;
    sealed = cipher_update(ctx.get(), true, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(), dst) &&
             EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &tail) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, dst + plaintext.size()) == 1;
    // On failure the string is cut back to its old length, which keeps the caller's earlier
    // content. With 10 bytes in `out` and 100 of plaintext, the ciphertext fills bytes 10 to 109
    // and the tag 110 to 125.
    return sealed ? size : start;
  });
  if (!sealed) return fail_internal("encrypt failed");
  return {};
}

std::optional<std::string> aes256gcm_open(const Aes256Key& key, const GcmNonce& nonce,
                                          std::string_view ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kGcmTagBytes) return std::nullopt;
  const std::size_t size = ciphertext_and_tag.size() - kGcmTagBytes;
  CipherCtx ctx = gcm_context(key, nonce, false);
  if (!ctx) return std::nullopt;
  // Copied because the control call below takes a pointer to non-const data.
  std::string tag(ciphertext_and_tag.substr(size));
  std::string plain(size, '\0');
  int tail = 0;
  // The expected tag must be set before the final call, which compares it; until that succeeds
  // `plain` holds unverified text.
  const bool ok =
      cipher_update(ctx.get(), false, reinterpret_cast<const std::uint8_t*>(ciphertext_and_tag.data()), size,
                    reinterpret_cast<std::uint8_t*>(plain.data())) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()) + size, &tail) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // 0xA7 gives "a", then "7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

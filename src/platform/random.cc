/*
 * Obtains bytes from the operating system's random source and turns bytes into text and back.
 * random_fill feeds both random_token, which passes a failure on to its caller, and uuid_v4, which
 * ends the program instead. Both base64 variants share encode_into and decode, differing in
 * alphabet and padding, and keep no state between calls.
 */
#include "platform/random.h"

#include <cctype>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

Result<void> random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so each pass
    // asks for what is still missing from done onwards.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOSYS means the kernel lacks this system call; it is the one error answered by reading
      // the device file, which must supply the whole remainder.
      if (errno != ENOSYS) return std::unexpected(command_error_from_errno(errno));
      FILE* f = std::fopen("/dev/urandom", "rb");
      if (!f) return std::unexpected(command_error_from_errno(errno));
      const std::size_t got = std::fread(out.data() + done, 1, out.size() - done, f);
      std::fclose(f);
      if (got != out.size() - done) return fail_internal("short read from /dev/urandom");
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  TRY(random_fill(bytes));
  return base64url_encode(bytes);
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!random_fill(b)) std::abort();  // no random source at all: nothing safe to hand out
  // The high four bits become the version, 4, and the top two bits of byte 8 become 10: 0xFF turns
  // into 0x4F here and into 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23, where uuid_form
    // looks for them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends the encoding to `out`, writing into space sized once (screenshots and previews run to tens of MB).
void encode_into(std::string& out, std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  const std::size_t start = out.size();
  const std::size_t rest = in.size() % 3;
  // Five bytes have rest 2: 4 characters for the full group, then 4 more with padding or 3
  // without, so 8 or 7. The writes below must fill exactly this many.
  const std::size_t length = in.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  out.resize(start + length);
  char* o = out.data() + start;
  std::size_t i = 0;
  // Written as i + 2 because in.size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
    if (pad && rest == 1) *o++ = '=';
  }
}

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  encode_into(out, in, alphabet, pad);
  return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet) {
  std::array<int, 256> map;
  map.fill(-1);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One leftover character carries 6 bits, too few for a byte; two or three yield one or two
  // bytes.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    const int v = map[c];
    if (v < 0) return std::nullopt;
    // Bits already written out may shift off the top, since at most 6 unread ones are pending
    // here.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}
}  // namespace

bool uuid_form(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl); }
std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }
void base64_append(std::string& out, std::span<const std::uint8_t> bytes) { encode_into(out, bytes, kStd, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStd); }

// The host parser of the WHATWG URL Standard for special schemes: IPv6 literals, percent-decoding, IDNA
// (UTS #46 processing by libidn2), forbidden code points and the IPv4 number forms.
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "platform/text.h"
#include "platform/url.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- IPv6 ------------------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> ipv6_parse(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < in.size()) {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int v4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p)) || p >= in.size()) return std::nullopt;
        while (p < in.size() && is_digit(at(p))) {
          const int number = at(p) - '0';
          if (v4_piece == -1) v4_piece = number;
          else if (v4_piece == 0) return std::nullopt;
          else v4_piece = v4_piece * 10 + number;
          if (v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':' && p < in.size()) {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces without leading zeros; the first longest run of two or more zero pieces as "::".
std::string ipv6_serialize(const std::array<std::uint16_t, 8>& a) {
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = a[i]; v; v >>= 4) piece.insert(piece.begin(), kHex[v & 0xF]);
    out += piece.empty() ? "0" : piece;
    if (i != 7) out += ':';
  }
  return out;
}

// --- IPv4 ------------------------------------------------------------------------------------------------

// Values past 2^40 are held at that bound: already too large for any place of an address.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

std::optional<std::uint64_t> ipv4_number_parse(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(kNumberCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number_parse(last).has_value();
}

std::optional<std::string> ipv4_parse(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number_parse(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// --- domains ---------------------------------------------------------------------------------------------

// The label separators that UTS #46 maps to ".": the full stop and its ideographic, full-width and
// half-width forms.
constexpr std::string_view kDotForms[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};

// One label to ASCII: an ASCII label is lower-cased (an "xn--" one must also decode as valid punycode);
// any other goes through libidn2's UTS #46 processing, non-transitional, as browsers do.
std::optional<std::string> label_to_ascii(std::string_view label) {
  const bool ascii = std::ranges::all_of(label, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = ascii ? to_lower_ascii(label) : std::string(label);
  if (ascii && !lowered.starts_with("xn--")) return lowered;
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(lowered.c_str(), &out, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&std::free)> hold(out, &std::free);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Every form of full stop becomes ".".
  std::string text;
  text.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size();) {
    auto dot = std::find_if(std::begin(kDotForms), std::end(kDotForms),
                            [&](std::string_view form) { return domain.substr(i).starts_with(form); });
    if (dot != std::end(kDotForms)) {
      text += '.';
      i += std::string_view(*dot).size();
    } else {
      text += domain[i++];
    }
  }
  std::string out;
  for (std::string_view label : split_dots(text)) {
    auto ascii = label.empty() ? std::optional<std::string>("") : label_to_ascii(label);
    if (!ascii) return std::nullopt;
    out += *ascii;
    out += '.';
  }
  out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return utf8_lossy(out);
}

std::optional<std::pair<UrlHostKind, std::string>> web_host_parse(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto address = ipv6_parse(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return std::pair{UrlHostKind::Ipv6, str_cat({"[", ipv6_serialize(*address), "]"})};
  }
  const std::string domain = percent_decode_lossy(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = ipv4_parse(*ascii);
    if (!v4) return std::nullopt;
    return std::pair{UrlHostKind::Ipv4, std::move(*v4)};
  }
  return std::pair{UrlHostKind::Domain, std::move(*ascii)};
}

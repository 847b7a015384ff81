#include "platform/url.h"

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  auto component = [](std::string_view text) {
    std::string out;
    for (std::size_t start = 0;;) {
      const std::size_t space = text.find(' ', start);
      out += url_encode(text.substr(start, space - start));
      if (space == std::string_view::npos) return out;
      out += '+';
      start = space + 1;
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += component(name);
    out += '=';
    out += component(value);
  }
  return out;
}

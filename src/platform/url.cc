// The WHATWG basic URL parser for special schemes, as a state machine over the bytes of the input (valid
// UTF-8: every byte of a multi-byte character is above 0x7F, so none of them is ever a delimiter, and
// encoding a character's bytes one by one is the same as encoding the character). Host parsing is in
// url_host.cc.
#include "platform/url.h"

#include <cstddef>
#include <tuple>

#include "platform/text.h"

namespace {

struct SpecialScheme {
  std::string_view name;
  std::uint16_t port;
};
constexpr SpecialScheme kSpecialSchemes[] = {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};

const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const SpecialScheme& s : kSpecialSchemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets of the standard, each a superset of the one before it.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

bool is_single_dot(std::string_view s) { return s == "." || to_lower_ascii(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = to_lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
std::string input_clean(std::string_view raw) {
  std::size_t a = 0, b = raw.size();
  while (a < b && static_cast<unsigned char>(raw[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(raw[b - 1]) <= 0x20) --b;
  std::string out;
  out.reserve(b - a);
  for (char c : raw.substr(a, b - a))
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return utf8_lossy(out);
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, Relative, RelativeSlash, SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes, Authority, Host, Port, PathStart, Path, Query, Fragment
};

// One run of the parser; `at(i)` answers 0 past the end (the standard's EOF).
struct Parser {
  std::string input;
  const WebUrl* base;
  WebUrl url;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  char at(std::ptrdiff_t i) const { return eof(i) ? '\0' : input[static_cast<std::size_t>(i)]; }
  bool eof(std::ptrdiff_t i) const { return i >= static_cast<std::ptrdiff_t>(input.size()); }
  bool slash(char c) const { return c == '/' || c == '\\'; }
  // EOF, "/", "\", "?" or "#": where an authority, host or port ends.
  bool authority_end(std::ptrdiff_t i) const {
    const char c = at(i);
    return eof(i) || slash(c) || c == '?' || c == '#';
  }
  void authority_from_base() {
    url.username = base->username;
    url.password = base->password;
    url.host_kind = base->host_kind;
    url.host = base->host;
    url.port = base->port;
  }
  void path_shorten() {
    if (!url.path.empty()) url.path.pop_back();
  }
  std::optional<WebUrl> run();
};

std::optional<WebUrl> Parser::run() {
  State state = State::SchemeStart;
  // As the standard's pointer: a state may step it back (even before the start) to be run again.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (!eof(p) && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(c));
        } else if (c == ':' && !eof(p)) {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (!special_scheme(url.scheme)) {
            // Not read any further: the address keeps its scheme and the rest as it stands.
            url.opaque = input.substr(static_cast<std::size_t>(p) + 1);
            return url;
          }
          if (base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else {
            state = State::SpecialAuthoritySlashes;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;
      case State::NoScheme:
        if (!base || !special_scheme(base->scheme)) return std::nullopt;
        state = State::Relative;
        --p;
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (slash(c)) {
          state = State::RelativeSlash;
        } else {
          authority_from_base();
          url.path = base->path;
          url.query = base->query;
          if (c == '?' && !eof(p)) {
            url.query = "";
            state = State::Query;
          } else if (c == '#' && !eof(p)) {
            url.fragment = "";
            state = State::Fragment;
          } else if (!eof(p)) {
            url.query.reset();
            path_shorten();
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (slash(c)) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          authority_from_base();
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (eof(p) || !slash(c)) {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@' && !eof(p)) {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (buffer[i] == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, buffer.substr(i, 1), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (authority_end(p)) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Host:
        if (c == ':' && !eof(p) && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = web_host_parse(buffer);
          if (!host) return std::nullopt;
          std::tie(url.host_kind, url.host) = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (authority_end(p)) {
          --p;
          if (buffer.empty()) return std::nullopt;
          auto host = web_host_parse(buffer);
          if (!host) return std::nullopt;
          std::tie(url.host_kind, url.host) = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::Port:
        if (is_digit(c) && !eof(p)) {
          buffer.push_back(c);
          // Leading zeros may run long; the value itself must stay within 16 bits.
          std::size_t first = buffer.find_first_not_of('0');
          if (first != std::string::npos && buffer.size() - first > 5) return std::nullopt;
        } else if (authority_end(p)) {
          if (!buffer.empty()) {
            const unsigned long value = std::stoul("0" + buffer);
            if (value > 65535) return std::nullopt;
            if (value == special_scheme(url.scheme)->port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(value);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::PathStart:
        state = State::Path;
        if (eof(p) || !slash(c)) --p;
        break;
      case State::Path:
        if (eof(p) || slash(c) || c == '?' || c == '#') {
          const bool ends_segment = !eof(p) && slash(c);
          if (is_double_dot(buffer)) {
            path_shorten();
            if (!ends_segment) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!ends_segment) url.path.emplace_back();
          } else {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?' && !eof(p)) {
            url.query = "";
            state = State::Query;
          } else if (c == '#' && !eof(p)) {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, std::string_view(&input[static_cast<std::size_t>(p)], 1), EncodeSet::Path);
        }
        break;
      case State::Query:
        if (eof(p) || c == '#') {
          encode_into(*url.query, buffer, EncodeSet::SpecialQuery);
          buffer.clear();
          if (c == '#' && !eof(p)) {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Fragment:
        if (!eof(p)) encode_into(*url.fragment, std::string_view(&input[static_cast<std::size_t>(p)], 1), EncodeSet::Fragment);
        break;
    }
    if (p == static_cast<std::ptrdiff_t>(input.size())) break;  // the run at EOF was the last
  }
  return url;
}

}  // namespace

std::optional<WebUrl> web_url_parse(std::string_view input, const WebUrl* base) {
  Parser parser{input_clean(input), base, {}, {}};
  return parser.run();
}

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (host_kind == UrlHostKind::None) return out + opaque;
  out += "//";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host_port();
  for (const std::string& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string WebUrl::host_port() const { return port ? host + ":" + std::to_string(*port) : host; }

std::uint16_t WebUrl::port_or_default() const {
  if (port) return *port;
  const SpecialScheme* special = special_scheme(scheme);
  return special ? special->port : 0;
}

std::string WebUrl::host_bare() const {
  if (host_kind == UrlHostKind::Ipv6) return host.substr(1, host.size() - 2);
  return host;
}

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

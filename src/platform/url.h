// Web addresses: the one parser of the program, and small URL text helpers.
//
// `web_url_parse` parses an address as browsers do, by the WHATWG URL Standard's basic URL parser, for the
// special schemes http, https, ws, wss and ftp: tabs and line breaks dropped, C0 controls and spaces cut
// from both ends, backslashes read as slashes, user names, paths, queries and fragments percent-encoded
// with their encode sets, hosts percent-decoded and run through IDNA (UTS #46 processing by libidn2, so an
// international name becomes its "xn--" form), IPv4 addresses in every number form (0x7f.1 is 127.0.0.1)
// and IPv6 addresses in their compressed form, ports from 0 to 65535 with the scheme's default dropped,
// and "." and ".." path segments resolved. A relative reference resolves against a base (a redirect's
// Location against the address it came from).
//
// Any other scheme (file, mailto, a made-up one) is read only as far as its scheme: the parsed address has
// that scheme and no host, which is all its callers need to refuse it by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class UrlHostKind { None, Domain, Ipv4, Ipv6 };

struct WebUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  UrlHostKind host_kind = UrlHostKind::None;
  std::string host;                   // serialised: an ASCII domain, a dotted IPv4 address, "[v6]"
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  std::vector<std::string> path;      // percent-encoded segments
  std::optional<std::string> query;     // percent-encoded, without "?"
  std::optional<std::string> fragment;  // percent-encoded, without "#"
  std::string opaque;  // a scheme this parser does not read: everything after "scheme:"

  // The whole address, serialised.
  std::string href() const;
  // The host with ":port" when a port is set (the `host` of a browser's URL object).
  std::string host_port() const;
  // The port, or the scheme's default one (0 for a scheme without one).
  std::uint16_t port_or_default() const;
  // The host as a resolver takes it: an IPv6 address without its brackets.
  std::string host_bare() const;
};

// Parses `input` as an absolute address, or as a reference relative to `base`; none when the standard's
// parser fails.
std::optional<WebUrl> web_url_parse(std::string_view input, const WebUrl* base = nullptr);

// The host parser of the standard for special schemes (percent-decoding, IDNA, IPv4 and IPv6 forms): the
// serialised host and its kind, or none when the host is invalid.
std::optional<std::pair<UrlHostKind, std::string>> web_host_parse(std::string_view input);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is. The result is valid UTF-8 (what
// the escapes spell that is not becomes U+FFFD).
std::string percent_decode_lossy(std::string_view text);

// Percent-encodes text for use as one query component (a name or a value): every byte except the
// unreserved characters A-Z a-z 0-9 - . _ ~ becomes %XX with upper-case hex digits, a space included.
std::string url_encode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
// The pairs as an application/x-www-form-urlencoded text, in their order: each name and value encoded as
// url_encode does, but a space written as "+".
std::string form_encode(const FormPairs& pairs);

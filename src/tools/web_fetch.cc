#include "tools/web_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>

#include "platform/http_client.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tools/html_text.h"
#include "tools/tool_args.h"

namespace {
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxBodyBytes = 2'097'152;
constexpr std::size_t kMaxTextChars = 40'000;
constexpr long kTimeoutMs = 20'000;
constexpr std::string_view kUserAgent = "KestrovaAgent/0.1.2";

std::atomic<bool> allow_loopback{false};

// A block of addresses: the first `bits` bits of `prefix` (IPv4 blocks use the first four bytes).
struct Block {
  std::array<unsigned char, 16> prefix;
  int bits;
};

bool in_block(const unsigned char* address, const Block& block) {
  const int whole = block.bits / 8;
  if (std::memcmp(address, block.prefix.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = block.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (address[whole] & mask) == (block.prefix[static_cast<std::size_t>(whole)] & mask);
}

bool in_any(const unsigned char* address, std::span<const Block> blocks) {
  return std::ranges::any_of(blocks, [&](const Block& block) { return in_block(address, block); });
}

// The IPv4 blocks that are this machine, a private or shared network, link-local, reserved for
// documentation, multicast or reserved for the future. Every other IPv4 address counts as a site of the
// internet: the benchmarking block 198.18.0.0/15 too, which proxies in "fake-IP" mode hand out for every
// host name they resolve.
constexpr Block kV4Local[] = {
    {{0}, 8},          {{10}, 8},          {{100, 64}, 10},      {{127}, 8},          {{169, 254}, 16},
    {{172, 16}, 12},   {{192, 0, 2}, 24},  {{192, 168}, 16},     {{198, 51, 100}, 24}, {{203, 0, 113}, 24},
    {{224}, 3},
};

bool v4_public(const unsigned char* b) { return !in_any(b, kV4Local); }

// The IPv4 address an IPv6 address leads to, where it carries one: IPv4-mapped (::ffff:0:0/96) is that
// IPv4 address itself, and NAT64 (64:ff9b::/96), 6to4 (2002::/16) and Teredo (2001::/32, the client address
// inverted) reach it through a translator or relay, so the IPv4 address is what is judged. Other forms
// that hold an IPv4 address, such as the old compatible ::a.b.c.d, are routed nowhere near it.
bool v6_embedded_v4(const unsigned char* b, unsigned char* v4) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char nat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) {
    std::memcpy(v4, b + 12, 4);
    return true;
  }
  if (b[0] == 0x20 && b[1] == 0x02) {
    std::memcpy(v4, b + 2, 4);
    return true;
  }
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    for (int i = 0; i < 4; ++i) v4[i] = static_cast<unsigned char>(~b[12 + i]);
    return true;
  }
  return false;
}

// The IPv6 blocks that are this machine's own or a local network's: unique local, link-local and multicast.
constexpr Block kV6Local[] = {
    {{0xFC}, 7},        // fc00::/7, unique local
    {{0xFE, 0x80}, 10}, // fe80::/10, link-local
    {{0xFF}, 8},        // ff00::/8, multicast
};

bool v6_public(const unsigned char* b) {
  unsigned char v4[4];
  if (v6_embedded_v4(b, v4)) return v4_public(v4);
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  return !in_any(b, kV6Local);
}

bool ip_is_loopback(std::string_view address) {
  std::string text(address);
  unsigned char b[16];
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return b[0] == 127;
  return text == "::1";
}

bool address_allowed(const std::string& address) {
  if (ip_is_public(address)) return true;
  return allow_loopback.load() && ip_is_loopback(address);
}

std::string visible_header(const HttpResponse& response, std::string_view name) {
  auto value = response.header(name);
  if (!value) return {};
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return {};
  }
  return *value;
}
}  // namespace

bool ip_is_public(std::string_view address) {
  std::string text(address);
  unsigned char b[16];
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return v4_public(b);
  if (::inet_pton(AF_INET6, text.c_str(), b) == 1) return v6_public(b);
  return false;
}

void web_fetch_allow_loopback_for_test(bool allow) { allow_loopback = allow; }

std::expected<std::vector<std::string>, std::string> host_resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<std::string> addresses;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (!::inet_ntop(ai->ai_family, raw, text, sizeof text)) continue;
    addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool host_name_is_localhost(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = to_lower_ascii(host);
  return name == "localhost" || name.ends_with(".localhost");
}

bool url_host_local(const WebUrl& url) {
  if (url.host_kind == UrlHostKind::Ipv4 || url.host_kind == UrlHostKind::Ipv6) return !ip_is_public(url.host_bare());
  if (url.host_kind != UrlHostKind::Domain || host_name_is_localhost(url.host)) return true;
  auto addresses = host_resolve(url.host_bare(), std::to_string(url.port_or_default()));
  if (!addresses || addresses->empty()) return true;
  return std::ranges::any_of(*addresses, [](const std::string& address) { return !ip_is_public(address); });
}

FetchTarget fetch_target_check(std::string_view url_text) {
  const std::optional<WebUrl> url = web_url_parse(url_text);
  if (!url) return FetchTarget{"Invalid URL", {}};
  if (url->scheme != "http" && url->scheme != "https") return FetchTarget{"Only http and https URLs are allowed", {}};
  if (url->host.empty()) return FetchTarget{"URL has no host", {}};
  // The host as the resolver and the HTTP client see it: an IPv6 literal without its brackets.
  const std::string host = url->host_bare();
  const std::string port = std::to_string(url->port_or_default());

  // A localhost name is this machine's whatever a resolver would answer for it; it is not even asked.
  if (host_name_is_localhost(url->host) && !allow_loopback.load())
    return FetchTarget{fmt::format("{} points to a private or local address; web_fetch only reads public sites", host), {}};
  auto resolved = host_resolve(host, port);
  if (!resolved) return FetchTarget{fmt::format("Cannot resolve {}: {}", host, resolved.error()), {}};
  const std::vector<std::string>& addresses = *resolved;
  std::string private_text =
      fmt::format("{} points to a private or local address; web_fetch only reads public sites", host);
  if (addresses.empty()) return FetchTarget{private_text, {}};
  std::string pin = host + ":" + port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!address_allowed(addresses[i])) return FetchTarget{private_text, {}};
    if (i > 0) pin += ',';
    pin += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  // An address literal is connected to as written; only a name needs pinning.
  if (url->host_kind != UrlHostKind::Domain) return FetchTarget{{}, {}};
  return FetchTarget{{}, {pin}};
}

ToolOutput web_fetch_run(const Json& input) {
  std::string url_text = json_str_arg(input, "url");
  std::optional<WebUrl> current = web_url_parse(url_text);
  if (!current) return tool_error_output("Invalid URL");
  auto client = http_client_new(HttpClientConfig{std::string(kUserAgent), 0});
  if (!client) return tool_error_output(client.error().message);
  int redirects = 0;
  while (true) {
    const std::string href = current->href();
    FetchTarget target = fetch_target_check(href);
    if (!target.refusal.empty()) return tool_error_output(target.refusal);
    HttpRequest request;
    request.url = href;
    request.timeout_ms = kTimeoutMs;
    request.resolve = target.pins;
    std::string body;
    bool redirect = false;
    auto on_head = [&](const HttpResponse& head) {
      redirect = head.status >= 300 && head.status <= 399;
      return !redirect;
    };
    auto on_data = [&](std::string_view chunk) {
      body.append(chunk);
      return body.size() <= kMaxBodyBytes;
    };
    auto response = http_send_stream(*client, request, nullptr, on_data, on_head);
    if (!response) return tool_error_output(response.error().message);
    if (response->status >= 300 && response->status <= 399) {
      std::string location = visible_header(*response, "location");
      ++redirects;
      if (redirects > kMaxRedirects || location.empty())
        return ToolOutput{fmt::format("Redirect ({}) to {}. Fetch that URL if you need it.", response->status, location),
                          false};
      std::optional<WebUrl> next = web_url_parse(location, &*current);
      if (!next) return tool_error_output(fmt::format("Bad redirect to {}", location));
      current = std::move(next);
      continue;
    }
    std::string content_type = to_lower_ascii(visible_header(*response, "content-type"));
    std::string text = utf8_lossy(body);
    bool html = content_type.find("html") != std::string::npos || trim(text).starts_with('<');
    if (html) text = html_page_text(text);
    if (char_count(text) > kMaxTextChars) text = truncate_chars(text, kMaxTextChars) + "\n… (truncated)";
    if (response->status >= 200 && response->status <= 299) return ToolOutput{std::move(text), false};
    return tool_error_output(fmt::format("HTTP {}\n{}", response->status, text));
  }
}

// The web_fetch tool: one public http or https page, with every redirect checked again, read up to about
// 2 MiB and handed back as readable text of at most 40,000 characters.
//
// The host is resolved once, every address is checked to be public, and the request connects to exactly
// those addresses, so a name that answers differently on a second lookup cannot lead the fetch to a
// private address.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "tools/tools.h"

// Whether one IPv4 or IPv6 address (text form) is public; false for text that is no address.
bool ip_is_public(std::string_view address);
// The addresses (text form) the system resolver gives for the host and port, or its error text.
std::expected<std::vector<std::string>, std::string> host_resolve(const std::string& host, const std::string& port);

struct WebUrl;
// Whether a serialised host names this machine by name whatever the resolver says: "localhost" and every
// name under it, as browsers map them to loopback themselves (letter case and trailing dots aside).
bool host_name_is_localhost(std::string_view host);
// Whether a page at this address is served by this machine or a private network, judged as a browser
// reaches it: an address literal in any of its forms that is not public, a localhost name, a name that
// does not resolve here (the browser may still find it by its own means), or a name with any address
// that is not public.
bool url_host_local(const WebUrl& url);

// The outcome of checking one URL: the refusal text, or the vetted addresses to connect to.
struct FetchTarget {
  std::string refusal;              // empty when the URL may be fetched
  std::vector<std::string> pins;    // "host:port:addresses" for the HTTP client
};
FetchTarget fetch_target_check(std::string_view url);

ToolOutput web_fetch_run(const Json& input);

// Tests only: lets the guard pass loopback addresses, so the fetch can reach a fake server on 127.0.0.1.
void web_fetch_allow_loopback_for_test(bool allow);

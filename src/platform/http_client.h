// The one HTTP client of the program, over libcurl.
//
// An HttpClient is a cheap copyable handle over one connection pool (a libcurl share of connections, DNS
// answers and TLS sessions); every copy and every thread may send through it at once. Each request runs
// as its own transfer and can be stopped at once through a Cancel.
//
// What every request gets: TLS checked against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR
// honoured, as OpenSSL reads them) with the host name verified,
// proxies from the environment (http_proxy, https_proxy, no_proxy, as libcurl reads them), only the http
// and https schemes, redirects left to the caller unless asked for. An HTTP error status is not an error
// here: the caller reads `status`. Transport failures come back as a CommandError:
//   cancelled                      "CANCELLED"     499 "Cancelled"
//   connect or overall time-out    "TIMEOUT"       504 libcurl's description
//   any other transport failure    "NETWORK_ERROR" 503 libcurl's description
//   a kept body that would grow past the request's `max_body`
//                                  "TOO_LARGE"     502 "The answer is larger than {max_body} bytes"
//   a method or header name that is not an HTTP token, or a header value holding CR, LF or NUL:
//                                  "VALIDATION_ERROR" 400, and nothing is sent
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/result.h"

struct HttpClientConfig {
  std::string user_agent;       // sent as User-Agent when not empty
  long connect_timeout_ms = 0;  // 0 = libcurl's default
  bool no_proxy = false;        // no proxy at all, whatever the environment says (loopback peers)
};

struct HttpClientShared;

// A handle on one pool; copies share it. A default-made HttpClient is not set up: requests through it fail
// with "INTERNAL".
struct HttpClient {
  std::shared_ptr<HttpClientShared> shared;
};

[[nodiscard]] Result<HttpClient> http_client_new(HttpClientConfig config);
// The client kept under `name` for the program's life, made with `config` on first use (a failed making
// is tried again on the next call). For peers asked once per message: each request reuses an idle
// connection (and its TLS session) of the pool instead of paying a new connection and handshake.
[[nodiscard]] Result<HttpClient> http_client_kept(std::string_view name, const HttpClientConfig& config);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  long timeout_ms = 0;  // the whole transfer; 0 = no overall limit
  bool follow_redirects = false;
  // The most bytes of body http_send keeps; reading stops as soon as more arrive. 0 = no limit.
  std::size_t max_body = 0;
  // "host:port:address[,address...]" entries: the transfer connects to exactly these addresses for that
  // host and port instead of asking the resolver (a caller that has vetted the addresses pins them).
  std::vector<std::string> resolve;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names lower-cased, in the order received
  std::string body;

  // The value of the first header with this name (any case); nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and reads the whole body.
[[nodiscard]] Result<HttpResponse> http_send(const HttpClient& client, const HttpRequest& request,
                                             const Cancel* cancel = nullptr);

// Receives a body chunk as it arrives; false stops the transfer (the call then succeeds).
using HttpOnData = std::function<bool(std::string_view chunk)>;
// Receives the status and headers (body empty) once, before the first chunk; false stops the transfer.
using HttpOnHead = std::function<bool(const HttpResponse& head)>;

// Sends the request and hands the body over as it arrives instead of keeping it. Answers the status and
// headers with an empty body. on_head is called even when the body is empty; it is optional. An exception
// thrown by either callback stops the transfer and reaches the caller once libcurl is done.
[[nodiscard]] Result<HttpResponse> http_send_stream(const HttpClient& client, const HttpRequest& request,
                                                    const Cancel* cancel, const HttpOnData& on_data,
                                                    const HttpOnHead& on_head = {});

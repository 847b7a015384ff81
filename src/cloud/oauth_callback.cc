/*
 * Runs the local end of a browser sign-in: it opens a loopback port, waits for the browser to
 * arrive at /auth/callback and returns the code or error found there. loopback_listener_bind comes
 * first, since its port belongs in the redirect address, and oauth_callback_wait then takes over
 * the listener. Each connection has its request line read, judged against the expected state and
 * answered with a small page; a request that is no valid callback leaves the wait running. A
 * shared slot holds the Cancel of the pending wait, so starting a new sign-in ends the older one.
 */
#include "cloud/oauth_callback.h"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/random.h"
#include "platform/text.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The acceptor is built on io, so io has to be declared first and destroyed last. Nothing runs the
// io_context, because accepting is done with blocking calls after a poll.
struct LoopbackListener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {
constexpr std::size_t kPageTextLimit = 300;
constexpr std::size_t kMaxCodeBytes = 128;
constexpr std::size_t kReadChunk = 1024;
// Checked after each read, so a line may grow somewhat past it: 8192 bytes held plus one chunk of
// 1024 makes at most 9216.
constexpr std::size_t kMaxRequestBytes = 8192;
// Covers the whole request line, not each read. Connections are served one at a time, so this
// bounds how long a silent peer can hold up the next one.
constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr const char* kPageKeys[] = {"successTitle", "successBody", "errorTitle", "errorBody"};
constexpr std::string_view kStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;font-family:system-ui,"
    "-apple-system,'Segoe UI',sans-serif;background:#f7f5f3;color:#1c1c1e}main{max-width:420px;padding:32px;"
    "text-align:center}h1{font-size:20px;margin:0 0 8px}p{margin:0;font-size:14px;line-height:1.6;color:#5f5a56}"
    "@media (prefers-color-scheme:dark){body{background:#161514;color:#f2efec}p{color:#b3ada7}}";

// Equal when both have the same length and every byte agrees, looking at every byte whatever it finds.
bool state_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR, so a set bit is never cleared again: a against b gives 0x61
  // ^ 0x62 = 3, and diff stays nonzero to the end. The time taken thus does not tell where the
  // first mismatch lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Rounds down, so less than 1 ms left counts as expired. The cap keeps the value within an int
  // for poll; a wait of 150 s polls for 60, 60 and then 30 s, as long as the caller loops.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Reads up to the first CR LF within the read limit; none when the peer closed, failed, went silent or
// sent too much without a line end, or the line is not UTF-8.
std::optional<std::string> request_line_read(int fd) {
  const auto deadline = Clock::now() + kReadLimit;
  std::string data;
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    pollfd one{fd, POLLIN, 0};
    const int wait = remaining_ms(deadline);
    if (wait == 0 || ::poll(&one, 1, wait) <= 0) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    data.append(buffer.data(), static_cast<std::size_t>(got));
    // Searches all the data gathered so far, because the CR and the LF may arrive in separate
    // reads.
    if (std::size_t end = data.find("\r\n"); end != std::string::npos) {
      data.resize(end);
      if (!utf8_valid(data)) return std::nullopt;
      return data;
    }
    if (data.size() > kMaxRequestBytes) return std::nullopt;
  }
}

// The policy blocks everything but the inline style the page carries. Sending loops because send
// may take only part of the text, and MSG_NOSIGNAL turns a browser that has already gone into an
// error return instead of a SIGPIPE that would end the process.
void callback_http_respond(int fd, std::string_view status, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                     "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
                     "Connection: close\r\n\r\n";
  head += body;
  for (std::size_t sent = 0; sent < head.size();) {
    const ssize_t n = ::send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// Serves one accepted connection; the outcome when it carried a valid callback.
std::optional<CallbackOutcome> connection_serve(tcp::socket socket, const CallbackPage& page, std::string_view state) {
  const int fd = socket.native_handle();
  std::optional<std::string> line = request_line_read(fd);
  if (!line) return std::nullopt;
  std::optional<CallbackOutcome> outcome = callback_request_decide(*line, state);
  // Covers stray requests such as the browser asking for a site icon; they are answered, but they
  // don't end the wait.
  if (!outcome) {
    callback_http_respond(fd, "404 Not Found", callback_page_render("Not found", ""));
    return std::nullopt;
  }
  // An error from the provider is a valid callback too, so it also gets status 200, only with the
  // error texts.
  const bool code = outcome->kind == CallbackOutcome::Code;
  callback_http_respond(fd, "200 OK",
                        callback_page_render(code ? page.success_title : page.error_title,
                                             code ? page.success_body : page.error_body));
  return outcome;
}
}  // namespace

// Accepts four strings in a fixed order or an object with the four named keys; other keys in the
// object are ignored. The array form, kPageKeys and the result built at the end share one order,
// so changing one alone would swap texts. Empty or long strings pass here and are settled by
// callback_page_normalize.
std::expected<CallbackPage, std::string> callback_page_deserialize(const Json& value) {
  std::array<std::string, 4> texts;
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 4 texts");
    for (std::size_t i = 0; i < 4; ++i) {
      if (!value[i].is_string()) return std::unexpected(json_invalid_type(value[i], "a string"));
      texts[i] = value[i].get<std::string>();
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(kPageKeys[i]);
      if (it == value.end()) return std::unexpected(std::string("missing field `") + kPageKeys[i] + "`");
      if (!it->is_string()) return std::unexpected(json_invalid_type(*it, "a string"));
      texts[i] = it->get<std::string>();
    }
  } else {
    return std::unexpected(json_invalid_type(value, "struct CallbackPage"));
  }
  return CallbackPage{texts[0], texts[1], texts[2], texts[3]};
}

CallbackPage callback_page_normalize(CallbackPage page) {
  auto fix = [](std::string& text, std::string_view fallback) {
    // Cutting happens before the page is escaped, so an entity such as &amp; can't be split in the
    // middle.
    text = truncate_chars(text, kPageTextLimit);
    if (text.empty()) text = fallback;
  };
  fix(page.success_title, "Signed in");
  fix(page.success_body, "You can close this tab and go back to Corvane.");
  fix(page.error_title, "Sign-in failed");
  fix(page.error_body, "Go back to Corvane and try again.");
  return page;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works character by character, so the ampersand of an inserted entity is not escaped again: <b>
  // becomes &lt;b&gt;.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string callback_page_render(std::string_view title, std::string_view text) {
  const std::string t = html_escape(title);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\"><title>" +
         t + "</title><style>" + std::string(kStyle) + "</style></head><body><main><h1>" + t + "</h1><p>" +
         html_escape(text) + "</p></main></body></html>";
}

std::optional<CallbackOutcome> callback_request_decide(std::string_view request_line, std::string_view expected_state) {
  const std::vector<std::string_view> pieces = split_whitespace(request_line);
  if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;
  // The request line holds only a path and query, so a fixed host is put in front to make a full
  // address that parse_uri accepts.
  const std::string address = "http://127.0.0.1" + std::string(pieces[1]);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // Resolves dot segments before the comparison, so /x/../auth/callback counts as the callback
  // path.
  url.normalize_path();
  if (url.path() != "/auth/callback") return std::nullopt;
  std::optional<std::string> code, state, error;
  boost::urls::encoding_opts form;
  // Query values use form encoding, where a plus means a space: access+denied reads as access
  // denied.
  form.space_as_plus = true;
  for (const auto& param : url.encoded_params()) {
    const std::string key = param.key.decode(form);
    // Tokens must not travel in the address, so a request naming one is turned down whatever else
    // it carries. The key is compared after decoding, so an escaped spelling is caught as well.
    if (key == "accessToken" || key == "refreshToken") return std::nullopt;
    std::string value = param.has_value ? param.value.decode(form) : std::string();
    // When a parameter is repeated, the last one counts.
    if (key == "code") code = std::move(value);
    else if (key == "state") state = std::move(value);
    else if (key == "error") error = std::move(value);
  }
  const bool state_ok = state && state_equal(*state, expected_state);
  if (error) {
    // An error is looked at before a code and may come without a state, but a state that is
    // present has to match.
    if (state && !state_ok) return std::nullopt;
    return CallbackOutcome{CallbackOutcome::Error, *error};
  }
  // The length is measured after decoding: 128 bytes pass, 129 do not, and the wait then goes on.
  if (state_ok && code && !code->empty() && code->size() <= kMaxCodeBytes)
    return CallbackOutcome{CallbackOutcome::Code, *code};
  return std::nullopt;
}

Result<LoopbackListenerHandle> loopback_listener_bind() {
  auto listener = std::make_shared<LoopbackListener>();
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which local_endpoint can report only after the bind.
  // Listening starts here already, so a browser that arrives before the wait begins is queued.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(where.protocol(), ec);
  if (!ec) listener->acceptor.bind(where, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_internal(ec.message());
  const tcp::endpoint local = listener->acceptor.local_endpoint(ec);
  if (ec) return fail_internal(ec.message());
  return LoopbackListenerHandle{std::move(listener), local.port()};
}

Result<CallbackOutcome> oauth_callback_wait(LoopbackListenerHandle handle, const CallbackPage& raw_page,
                                            std::chrono::milliseconds limit, std::string_view expected_state,
                                            const Cancel& cancel) {
  const CallbackPage page = callback_page_normalize(raw_page);
  const auto deadline = Clock::now() + limit;
  // The cancel wakes the poll below through a pipe.
  int wake[2];
  if (::pipe(wake) != 0) return std::unexpected(command_error_from_errno(errno));
  CancelRegistration woken = cancel.on_cancel([fd = wake[1]] { (void)!::write(fd, "x", 1); });
  std::shared_ptr<LoopbackListener> listener = std::move(handle.listener);
  const int listen_fd = listener->acceptor.native_handle();
  // The timeout is the starting value, so leaving the loop at the deadline needs no step of its
  // own.
  Result<CallbackOutcome> result = fail("SIGN_IN_TIMEOUT", "Sign-in took too long", 408);
  for (;;) {
    // Checked at the top of each round, so a cancel that came before the pipe was hooked up is
    // noticed too.
    if (cancel.cancelled()) {
      result = fail("SIGN_IN_CANCELLED", "Sign-in was cancelled", 499);
      break;
    }
    const int wait = remaining_ms(deadline);
    if (wait == 0) break;
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // A timeout, an interrupted poll or a wake through the pipe all go back to the top, where the
    // cancel and the deadline are checked.
    if (::poll(fds, 2, wait) <= 0 || !(fds[0].revents & POLLIN)) continue;
    boost::system::error_code ec;
    tcp::socket socket(listener->io);
    listener->acceptor.accept(socket, ec);
    if (ec) continue;
    if (auto outcome = connection_serve(std::move(socket), page, expected_state)) {
      result = std::move(*outcome);
      break;
    }
  }
  // Unhooks the cancel before the pipe is closed; a later cancel would otherwise write to a
  // descriptor number that may by then belong to something else.
  woken.reset();
  ::close(wake[0]);
  ::close(wake[1]);
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
  return result;
}

Result<Cancel> pending_callback_replace(Locked<std::optional<Cancel>>& slot) {
  Cancel fresh;
  std::optional<Cancel> older;
  {
    auto held = TRY(slot.lock());
    older = std::exchange(*held, fresh);
  }
  // Cancelled after the lock is released, so the work hooked to the older cancel does not run
  // while the slot is held.
  if (older) older->cancel();
  return fresh;
}

// Takes the Cancel out and leaves the slot empty, so a second call finds nothing to do. If the
// lock can't be had, nothing is cancelled.
void pending_callback_cancel(Locked<std::optional<Cancel>>& slot) {
  std::optional<Cancel> pending;
  if (auto held = slot.lock()) pending = std::exchange(**held, std::nullopt);
  if (pending) pending->cancel();
}

// Encodes the 32 raw digest bytes, not their hex form, as the PKCE method S256 requires; the
// service repeats this on the verifier and compares.
std::string pkce_challenge_s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode({digest, sizeof digest});
}

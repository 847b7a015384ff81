// The HTTP listener of the local MCP server: a small Beast server, one task per connection that has sent
// something, keep-alive honoured, every read and write bounded by a time-out, and a table of the
// connections' places (local_mcp_connections.h) so that idle ones give way to requests. The guards and the
// JSON-RPC transport live in local_mcp_post.cc.
#include "mcp/local_mcp_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp/local_mcp_connections.h"
#include "mcp/local_mcp_post.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/task.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kRoute = "/mcp";

// The answer of one request; GET and DELETE and other methods on the route are 405, other paths 404.
HttpAnswer route(const LocalMcpState& state, const http::request<http::string_body>& request) {
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path != kRoute) return HttpAnswer{404, "", ""};
  if (request.method() != http::verb::post) return mcp_local_method_not_allowed();
  HeaderList headers;
  for (const auto& field : request) headers.emplace_back(field.name_string(), field.value());
  return mcp_local_post(state, headers, request.body());
}

// Runs one asynchronous operation on the connection's own io_context until it ends. The server is blocking,
// one thread a connection; asynchronous operations are used only because Beast's time-outs apply to them.
template <class Start>
beast::error_code op_run(asio::io_context& io, Start start) {
  beast::error_code result;
  start([&result](beast::error_code ec, std::size_t) { result = ec; });
  io.restart();
  io.run();
  return result;
}

// After a refusal sent before the body was read: stops sending, then reads and drops what the client still
// sends (up to a bound, within the read time-out) until it closes, so it reads the refusal instead of a
// reset connection.
void lingering_close(asio::io_context& io, beast::tcp_stream& stream, std::chrono::milliseconds timeout) {
  constexpr std::size_t kDiscardLimit = 64 * 1024 * 1024;
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(timeout);
  char scratch[16384];
  for (std::size_t dropped = 0; dropped < kDiscardLimit && !ec; dropped += sizeof scratch)
    ec = op_run(io, [&](auto done) { stream.async_read_some(asio::buffer(scratch), done); });
}

// Sends one answer. A kept-alive connection is told how long it may stay idle (`idle_seconds`), so that a
// client drops it before the server does rather than sending a request into a closing connection.
bool send(asio::io_context& io, beast::tcp_stream& stream, const HttpAnswer& answer, unsigned version, bool keep_alive,
          std::chrono::milliseconds timeout, long idle_seconds = 0) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  if (keep_alive && idle_seconds > 0) response.set(http::field::keep_alive, "timeout=" + std::to_string(idle_seconds));
  response.prepare_payload();
  stream.expires_after(timeout);
  return !op_run(io, [&](auto done) { http::async_write(stream, response, done); });
}

// Reads one request: waits up to the idle time-out for its first byte (unless bytes are already
// buffered), then up to the request time-out for the rest of it, head and body together. `interrupted`
// is set when the connection has to give its place away: a read that had nothing then ends with
// operation_aborted, and so does one in the middle of a request; a request whose first bytes came just
// then has arrived: the connection gives its place back and the request is read and answered.
beast::error_code request_read(asio::io_context& io, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& parser, const LocalMcpLimits& limits,
                               const bool& interrupted, TablePlace& place) {
  bool arrived = false;
  if (interrupted) return asio::error::operation_aborted;
  beast::error_code ec;
  if (buffer.size() == 0) {
    stream.expires_after(limits.idle_timeout);
    std::size_t got = 0;
    ec = op_run(io, [&](auto done) {
      stream.async_read_some(buffer.prepare(4096), [&got, done](beast::error_code e, std::size_t n) mutable {
        got = n;
        done(e, n);
      });
    });
    buffer.commit(got);
    if (interrupted) {
      int unread = 0;
      if (got == 0 && !(::ioctl(stream.socket().native_handle(), FIONREAD, &unread) == 0 && unread > 0))
        return asio::error::operation_aborted;
      arrived = true;
      place.give_up();
    } else if (ec) {
      return ec == asio::error::eof ? http::error::end_of_stream : ec;
    }
  }
  stream.expires_after(limits.request_timeout);
  ec = op_run(io, [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
  if (interrupted && !arrived) return asio::error::operation_aborted;
  if (ec || parser.is_done()) return ec;
  ec = op_run(io, [&](auto done) { http::async_read(stream, buffer, parser, done); });
  return interrupted && !arrived && !parser.is_done() ? asio::error::operation_aborted : ec;
}

// `accepted`: the connection's descriptor, handed over bare from the listener, whose io_context may be
// gone by the time this thread runs (the server stopped meanwhile): no socket object of it crosses over.
void connection_serve(const LocalMcpState& state, UniqueFd& accepted, TablePlace& place, const LocalMcpLimits& limits) {
  // The connection has an io_context of its own, so that its time-outs run on this thread.
  asio::io_context io;
  beast::error_code ec;
  beast::tcp_stream stream(tcp::socket(io, tcp::v4(), accepted.release()));
  // Set on this thread, by the table's interruption run inside io; it cuts only a read of a request, never
  // the sending of an answer.
  bool interrupted = false;
  bool reading = false;
  // Leaves the table before the stream closes its descriptor.
  struct Leave {
    TablePlace& place;
    ~Leave() { place.give_up(); }
  } leave{place};
  place.table->on_interrupt(place.id, [&io, &stream, &interrupted, &reading] {
    asio::post(io, [&stream, &interrupted, &reading] {
      interrupted = true;
      beast::error_code ignored;
      if (reading) stream.socket().cancel(ignored);
    });
  });
  const auto timeout = limits.request_timeout;
  const long idle_seconds = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kLocalMcpBodyLimit);
    reading = true;
    ec = request_read(io, stream, buffer, parser, limits, interrupted, place);
    reading = false;
    if (ec == asio::error::operation_aborted && interrupted) {
      // Its place went to a connection whose request had come: one that sent nothing yet leaves quietly, one
      // in the middle of a request is told to try again.
      if (buffer.size() > 0 || parser.got_some()) {
        place.give_up();  // its place is free at once, while the client reads the refusal
        send(io, stream, HttpAnswer{503, "text/plain; charset=utf-8", "The server is busy; try again.", {{"Retry-After", "1"}}},
             11, false, timeout);
        lingering_close(io, stream, timeout);
      }
      return;
    }
    if (ec == http::error::body_limit) {
      place.give_up();  // done with requests: its place is free while the refusal is read
      send(io, stream, mcp_local_body_error("length limit exceeded", true), 11, false, timeout);
      lingering_close(io, stream, timeout);
      return;
    }
    // A connection closed between requests, one that broke before a request began, or one that stayed
    // silent or too slow past its time-out: nothing to answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        (ec && !parser.is_header_done() && buffer.size() == 0))
      return;
    if (ec) {
      send(io, stream, mcp_local_body_error(ec.message(), false), 11, false, timeout);
      break;
    }
    const auto& request = parser.get();
    // A request that came whole is answered, also when its connection was asked to give way meanwhile;
    // that connection closes after the answer.
    const bool displaced = !place.table || place.table->busy(place.id);
    const bool keep_alive = request.keep_alive() && !displaced;
    const bool sent = send(io, stream, route(state, request), request.version(), keep_alive, timeout, idle_seconds);
    if (place.table) place.table->waiting(place.id);
    if (!sent || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// What a connection that cannot be served is told when no thread can be started for it: "busy, try again".
// Its request is read first (what is there of it), so that closing does not reset the connection before
// the client reads the answer.
void busy_refuse(int fd) {
  constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  char scratch[16384];
  for (int i = 0; i < 64 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  [[maybe_unused]] const ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

// An accepted connection that has no thread yet: it gets one (and a place) once it has sent something, so
// that connections that open and stay silent cost only their descriptor and never hold a place.
struct Accepted {
  UniqueFd fd;
  std::chrono::steady_clock::time_point since;
  bool ready = false;  // it has sent something, or closed
};

// The most accepted connections kept without a thread. Beyond it the one that has been silent longest is
// closed; when none is silent, the oldest is refused with "503".
constexpr std::size_t kAcceptedLimit = 256;

// Starts the thread of a connection that has a place; when no thread can be started, the connection gives
// its place back and is refused.
void connection_start(const LocalMcpState& state, const std::shared_ptr<McpConnectionTable>& table, std::uint64_t id,
                      UniqueFd fd, const LocalMcpLimits& limits) {
  auto place = std::make_shared<TablePlace>(table, id);
  auto accepted = std::make_shared<UniqueFd>(std::move(fd));
  auto spawned = task_spawn("mcp-conn", [state, place, accepted, limits]() {
    connection_serve(state, *accepted, *place, limits);
  });
  if (!spawned) {
    place->give_up();
    if (*accepted) busy_refuse(accepted->get());
  }
}

// `io` is the acceptor's, held here as long as the acceptor is used.
void mcp_local_serve(const LocalMcpState& state, std::shared_ptr<asio::io_context> /*io*/,
                     std::shared_ptr<tcp::acceptor> acceptor, std::optional<Cancel> stop, LocalMcpLimits limits) {
  using Clock = std::chrono::steady_clock;
  // A kept-alive connection is given way only after the time within which its client would reuse it.
  const auto grace = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limits.idle_timeout / 2);
  auto table = std::make_shared<McpConnectionTable>(limits.max_connections, grace);
  const int listener = acceptor->native_handle();
  beast::error_code ec;
  acceptor->native_non_blocking(true, ec);
  std::deque<Accepted> accepted;
  std::vector<pollfd> polls;
  for (;;) {
    if (stop && stop->cancelled()) return;
    auto now = Clock::now();
    // A new connection that stays silent is closed after the request time-out: nothing to answer. It holds
    // no thread meanwhile, so a client whose own work delays its first request past the idle time-out
    // still gets it answered.
    std::erase_if(accepted, [&](const Accepted& a) { return !a.ready && now - a.since >= limits.request_timeout; });
    // Those that have sent something get a place in the order they came.
    bool full = false;
    for (auto it = accepted.begin(); it != accepted.end();) {
      if (!it->ready) {
        ++it;
        continue;
      }
      auto id = table->admit(it->fd.get());
      if (!id) {
        full = true;
        break;
      }
      connection_start(state, table, *id, std::move(it->fd), limits);
      it = accepted.erase(it);
    }
    // A request waits for a place: the connection that has waited longest for its own gives way, once it may.
    const bool giving_way = full && table->displace_one();

    polls.clear();
    polls.push_back({listener, POLLIN, 0});
    polls.push_back({table->freed_fd(), POLLIN, 0});
    // Wake for the first silent connection's time-out, and soon while a request waits for a place that no
    // connection may give up yet.
    auto wake = Clock::time_point::max();
    for (const Accepted& a : accepted) {
      if (a.ready) continue;
      polls.push_back({a.fd.get(), POLLIN, 0});
      wake = std::min(wake, a.since + limits.request_timeout);
    }
    if (full && !giving_way) wake = std::min(wake, now + std::chrono::milliseconds(20));
    const int timeout = wake == Clock::time_point::max()
                            ? -1
                            : static_cast<int>(std::clamp<long long>(
                                  std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 60'000));
    if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) return;
    if (polls[1].revents) table->freed_clear();
    std::size_t at = 2;
    for (Accepted& a : accepted) {
      if (a.ready) continue;
      if (polls[at++].revents) a.ready = true;
    }
    if (polls[0].revents) {
      now = Clock::now();
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          accepted.push_back(Accepted{UniqueFd(fd), now});
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;  // the listener was shut: stop
        // No descriptor left, or a connection that failed before it was accepted: the listener goes on,
        // without spinning while the condition lasts.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
    }
    while (accepted.size() > kAcceptedLimit) {
      // Silent is what has sent nothing yet, as the socket says now (a new one may not have been polled).
      auto silent = std::find_if(accepted.begin(), accepted.end(), [](Accepted& a) {
        int unread = 0;
        if (!a.ready && ::ioctl(a.fd.get(), FIONREAD, &unread) == 0 && unread > 0) a.ready = true;
        return !a.ready;
      });
      if (silent == accepted.end()) {
        busy_refuse(accepted.front().fd.get());
        silent = accepted.begin();
      }
      accepted.erase(silent);
    }
  }
}
}  // namespace

std::optional<LocalMcpEndpoint> mcp_local_start(const AppCoreRef& core, const Cancel* stop, LocalMcpLimits limits) {
  auto token = random_token();
  if (!token) return std::nullopt;
  auto io = std::make_shared<asio::io_context>();
  auto acceptor = std::make_shared<tcp::acceptor>(*io);
  beast::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(where.protocol(), ec);
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  auto local = acceptor->local_endpoint(ec);
  if (ec) return std::nullopt;

  LocalMcpState state{core, std::make_shared<const std::string>(*token)};
  std::optional<Cancel> stop_copy;
  std::shared_ptr<CancelRegistration> registration;
  if (stop) {
    stop_copy = *stop;
    // Shutting the listening socket down wakes the listener's wait.
    const int fd = acceptor->native_handle();
    registration = std::make_shared<CancelRegistration>(stop->on_cancel([fd] { ::shutdown(fd, SHUT_RDWR); }));
  }
  auto started = task_spawn("mcp-local", [state, io, acceptor, stop_copy, registration, limits]() {
    mcp_local_serve(state, io, acceptor, stop_copy, limits);
    if (registration) registration->reset();  // before the listener closes, so its number is never reused here
  });
  if (!started) return std::nullopt;
  return LocalMcpEndpoint{local.port(), std::move(*token)};
}

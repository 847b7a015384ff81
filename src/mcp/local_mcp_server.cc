// The HTTP listener of the local MCP server: a small Beast server, one task per connection, keep-alive
// honoured, every read and write bounded by the read time-out. The guards and the JSON-RPC transport live in local_mcp_post.cc.
#include "mcp/local_mcp_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp/local_mcp_post.h"
#include "platform/random.h"
#include "platform/task.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

bool send(asio::io_context& io, beast::tcp_stream& stream, const HttpAnswer& answer, unsigned version, bool keep_alive,
          std::chrono::milliseconds timeout) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  stream.expires_after(timeout);
  return !op_run(io, [&](auto done) { http::async_write(stream, response, done); });
}

// Reads one request: its head, then its body, each within the read time-out.
beast::error_code request_read(asio::io_context& io, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& parser, std::chrono::milliseconds timeout) {
  stream.expires_after(timeout);
  beast::error_code ec = op_run(io, [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
  if (ec || parser.is_done()) return ec;
  stream.expires_after(timeout);
  return op_run(io, [&](auto done) { http::async_read(stream, buffer, parser, done); });
}

void connection_serve(const LocalMcpState& state, tcp::socket accepted, std::chrono::milliseconds timeout) {
  // The connection moves to an io_context of its own, so that its time-outs run on this thread.
  asio::io_context io;
  beast::error_code ec;
  const auto fd = accepted.release(ec);
  if (ec) return;
  beast::tcp_stream stream(tcp::socket(io, tcp::v4(), fd));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kLocalMcpBodyLimit);
    ec = request_read(io, stream, buffer, parser, timeout);
    if (ec == http::error::body_limit) {
      send(io, stream, mcp_local_body_error("length limit exceeded", true), 11, false, timeout);
      lingering_close(io, stream, timeout);
      return;
    }
    // A connection closed between requests, one that broke before a request began, or one that stayed
    // silent past the time-out (the stream is closed then): nothing to answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        (ec && !parser.is_header_done() && buffer.size() == 0))
      return;
    if (ec) {
      send(io, stream, mcp_local_body_error(ec.message(), false), 11, false, timeout);
      break;
    }
    const auto& request = parser.get();
    bool keep_alive = request.keep_alive();
    if (!send(io, stream, route(state, request), request.version(), keep_alive, timeout) || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Counts the connections being served; the listener waits for a free one before it accepts the next.
struct ConnectionSlots {
  std::mutex mu;
  std::condition_variable freed;
  std::size_t live = 0;  // guarded by mu
  std::size_t max = 0;

  // Waits for a free slot and takes it; false when `stop` fired first.
  bool take(const std::optional<Cancel>& stop) {
    std::unique_lock hold(mu);
    while (live >= max) {
      if (stop && stop->cancelled()) return false;
      freed.wait_for(hold, std::chrono::milliseconds(100));
    }
    ++live;
    return true;
  }
  void give_back() {
    {
      std::lock_guard hold(mu);
      --live;
    }
    freed.notify_one();
  }
};

// A taken slot, given back when the connection's task ends (or never starts).
struct SlotHold {
  std::shared_ptr<ConnectionSlots> slots;
  ~SlotHold() { slots->give_back(); }
};

void mcp_local_serve(const LocalMcpState& state, std::shared_ptr<asio::io_context> io,
                     std::shared_ptr<tcp::acceptor> acceptor, std::optional<Cancel> stop, LocalMcpLimits limits) {
  auto slots = std::make_shared<ConnectionSlots>();
  slots->max = std::max<std::size_t>(limits.max_connections, 1);
  for (;;) {
    if (!slots->take(stop)) return;
    auto slot = std::make_shared<SlotHold>(slots);
    beast::error_code ec;
    tcp::socket socket(*io);
    acceptor->accept(socket, ec);
    if (stop && stop->cancelled()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      // A connection that failed before it was accepted, or no descriptor left: the listener goes on,
      // without spinning while the condition lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto spawned = task_spawn("mcp-conn", [state, slot, timeout = limits.read_timeout,
                                           sock = std::make_shared<tcp::socket>(std::move(socket))]() {
      connection_serve(state, std::move(*sock), timeout);
    });
    (void)spawned;  // no thread for it: the socket closes, the slot is given back and the client sees a reset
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
    // Shutting the listening socket down wakes the blocked accept.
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

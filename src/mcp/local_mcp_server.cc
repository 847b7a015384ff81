// The HTTP listener of the local MCP server: a small Beast server, one task per connection, keep-alive
// honoured, every read and write bounded by a time-out, and a table of the connections so that idle ones
// give way to new ones. The guards and the JSON-RPC transport live in local_mcp_post.cc.
#include "mcp/local_mcp_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp/local_mcp_post.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/task.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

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

// The connections being served, so that a new one can take the place of the one that has waited longest
// for its request when every place is taken. Only the listener displaces connections; a connection leaves
// the table before its socket closes, so a displaced descriptor is always still the connection's own.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectionTable(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

  // Waits for a place for the connection on `fd`, displacing the longest-waiting connection that is not
  // busy, and takes it; its id, or none when `stop` fired first.
  std::optional<std::uint64_t> admit(int fd, const std::optional<Cancel>& stop) {
    std::unique_lock hold(mu_);
    while (entries_.size() >= max_) {
      if (stop && stop->cancelled()) return std::nullopt;
      displace_one();
      freed_.wait_for(hold, std::chrono::milliseconds(100));
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{fd, Clock::now(), false, false});
    return id;
  }
  // The connection's request is whole and about to be answered: it may not be displaced until it waits
  // again. False when it was displaced already (its socket is shut, so its answer could not be sent).
  bool busy(std::uint64_t id) {
    std::lock_guard hold(mu_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.displaced) return false;
    found->second.busy = true;
    return true;
  }
  // The connection's answer is sent: it waits for its next request from now on.
  void waiting(std::uint64_t id) {
    std::lock_guard hold(mu_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    found->second.busy = false;
    found->second.waiting_since = Clock::now();
  }
  void leave(std::uint64_t id) {
    {
      std::lock_guard hold(mu_);
      entries_.erase(id);
    }
    freed_.notify_all();
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point waiting_since;  // since the connection began to wait for its current request
    bool busy;
    bool displaced;
  };
  // Ends the wait of the connection that has waited longest, unless one is already ending.
  void displace_one() {
    Entry* oldest = nullptr;
    for (auto& [id, entry] : entries_) {
      if (entry.displaced) return;
      if (!entry.busy && (!oldest || entry.waiting_since < oldest->waiting_since)) oldest = &entry;
    }
    if (!oldest) return;
    oldest->displaced = true;
    ::shutdown(oldest->fd, SHUT_RDWR);  // its pending read ends at once; its task closes it and leaves
  }

  std::mutex mu_;
  std::condition_variable freed_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t next_id_ = 0;               // guarded by mu_
  const std::size_t max_;
};

// A connection's place in the table, given up (once) before its socket closes.
struct TablePlace {
  std::shared_ptr<ConnectionTable> table;
  std::uint64_t id;
  TablePlace(std::shared_ptr<ConnectionTable> t, std::uint64_t i) : table(std::move(t)), id(i) {}
  TablePlace(const TablePlace&) = delete;
  TablePlace& operator=(const TablePlace&) = delete;
  void give_up() {
    if (table) table->leave(id);
    table.reset();
  }
  ~TablePlace() { give_up(); }
};

// Reads one request: waits up to the idle time-out for its first byte (unless bytes are already
// buffered), then up to the request time-out for the rest of it, head and body together.
beast::error_code request_read(asio::io_context& io, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& parser, const LocalMcpLimits& limits) {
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
    if (ec) return ec == asio::error::eof ? http::error::end_of_stream : ec;
  }
  stream.expires_after(limits.request_timeout);
  ec = op_run(io, [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
  if (ec || parser.is_done()) return ec;
  return op_run(io, [&](auto done) { http::async_read(stream, buffer, parser, done); });
}

// `accepted`: the connection's descriptor, handed over bare from the listener, whose io_context may be
// gone by the time this thread runs (the server stopped meanwhile): no socket object of it crosses over.
void connection_serve(const LocalMcpState& state, UniqueFd& accepted, TablePlace& place, const LocalMcpLimits& limits) {
  // The connection has an io_context of its own, so that its time-outs run on this thread.
  asio::io_context io;
  beast::error_code ec;
  beast::tcp_stream stream(tcp::socket(io, tcp::v4(), accepted.release()));
  // Leaves the table before the stream closes its descriptor.
  struct Leave {
    TablePlace& place;
    ~Leave() { place.give_up(); }
  } leave{place};
  const auto timeout = limits.request_timeout;
  const long idle_seconds = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kLocalMcpBodyLimit);
    ec = request_read(io, stream, buffer, parser, limits);
    if (ec == http::error::body_limit) {
      send(io, stream, mcp_local_body_error("length limit exceeded", true), 11, false, timeout);
      lingering_close(io, stream, timeout);
      return;
    }
    // A connection closed between requests, one that broke before a request began, or one that stayed
    // silent or too slow past its time-out, or gave its place to a newer one: nothing to answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        (ec && !parser.is_header_done() && buffer.size() == 0))
      return;
    if (ec) {
      send(io, stream, mcp_local_body_error(ec.message(), false), 11, false, timeout);
      break;
    }
    const auto& request = parser.get();
    bool keep_alive = request.keep_alive();
    if (!place.table->busy(place.id)) return;
    const bool sent = send(io, stream, route(state, request), request.version(), keep_alive, timeout, idle_seconds);
    place.table->waiting(place.id);
    if (!sent || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void mcp_local_serve(const LocalMcpState& state, std::shared_ptr<asio::io_context> io,
                     std::shared_ptr<tcp::acceptor> acceptor, std::optional<Cancel> stop, LocalMcpLimits limits) {
  auto table = std::make_shared<ConnectionTable>(limits.max_connections);
  for (;;) {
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
    auto id = table->admit(socket.native_handle(), stop);
    if (!id) return;
    auto place = std::make_shared<TablePlace>(table, *id);
    const int fd = socket.release(ec);
    if (ec) {
      place.reset();
      continue;
    }
    // Closed with the task's body if no thread ever takes it.
    auto accepted = std::make_shared<UniqueFd>(fd);
    auto spawned = task_spawn("mcp-conn", [state, place, accepted, limits]() {
      connection_serve(state, *accepted, *place, limits);
    });
    // No thread for it: the descriptor closes with the task's body and the client sees a reset; the place
    // is given up here, as only this thread displaces connections.
    if (!spawned) place.reset();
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

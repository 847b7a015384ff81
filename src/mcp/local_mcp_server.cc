// The HTTP listener of the local MCP server: a small blocking Beast server, one task per connection,
// keep-alive honoured. The guards and the JSON-RPC transport live in local_mcp_post.cc.
#include "mcp/local_mcp_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp/local_mcp_post.h"
#include "platform/random.h"
#include "platform/task.h"

#include <sys/socket.h>

#include <chrono>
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

// After a refusal sent before the body was read: stops sending, then reads and drops what the client still
// sends (up to a bound) until it closes, so it reads the refusal instead of a reset connection.
void lingering_close(tcp::socket& socket) {
  constexpr std::size_t kDiscardLimit = 64 * 1024 * 1024;
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char scratch[16384];
  for (std::size_t dropped = 0; dropped < kDiscardLimit && !ec;)
    dropped += socket.read_some(asio::buffer(scratch), ec);
}

bool send(tcp::socket& socket, const HttpAnswer& answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  beast::error_code ec;
  http::write(socket, response, ec);
  return !ec;
}

void connection_serve(const LocalMcpState& state, tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kLocalMcpBodyLimit);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      send(socket, mcp_local_body_error("length limit exceeded", true), 11, false);
      lingering_close(socket);
      return;
    }
    // A connection closed between requests, or one that broke before a request began: nothing to answer.
    if (ec == http::error::end_of_stream || (ec && !parser.is_header_done() && buffer.size() == 0)) break;
    if (ec) {
      send(socket, mcp_local_body_error(ec.message(), false), 11, false);
      break;
    }
    const auto& request = parser.get();
    bool keep_alive = request.keep_alive();
    if (!send(socket, route(state, request), request.version(), keep_alive) || !keep_alive) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void mcp_local_serve(const LocalMcpState& state, std::shared_ptr<asio::io_context> io,
                     std::shared_ptr<tcp::acceptor> acceptor, std::optional<Cancel> stop) {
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
    auto spawned = task_spawn("mcp-conn", [state, io, sock = std::make_shared<tcp::socket>(std::move(socket))]() {
      connection_serve(state, std::move(*sock));
    });
    (void)spawned;  // no thread for it: the socket closes and the client sees a reset
  }
}
}  // namespace

std::optional<LocalMcpEndpoint> mcp_local_start(const AppCoreRef& core, const Cancel* stop) {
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
  auto started = task_spawn("mcp-local", [state, io, acceptor, stop_copy, registration]() {
    mcp_local_serve(state, io, acceptor, stop_copy);
    if (registration) registration->reset();  // before the listener closes, so its number is never reused here
  });
  if (!started) return std::nullopt;
  return LocalMcpEndpoint{local.port(), std::move(*token)};
}

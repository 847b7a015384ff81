// The WebSocket client over Boost.Beast. Every operation is asynchronous on the connection's own io_context,
// which the calling thread drives until the operation is done, its deadline passes or its Cancel fires.
#include "platform/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <variant>

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
}  // namespace

struct WebSocketConn {
  asio::io_context ioc;                     // first: destroyed last, after every operation that refers to it
  std::unique_ptr<asio::ssl::context> tls;  // before the stream, which refers to it
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::function<void(WsControl, std::string_view)> on_control;
  std::chrono::milliseconds write_timeout{60'000};
  // The read in flight: started by ws_read, finished by whichever ws_read call sees its handler run.
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_error;
  bool close_seen = false;  // the peer's close frame arrived: its code stands whatever becomes of the socket
  bool closed = false;  // the peer closed, or the transport failed: nothing more can be read or sent
};

namespace {
enum class Wait { Done, TimedOut, Cancelled };

std::unexpected<CommandError> network_error(std::string_view text) { return fail("NETWORK_ERROR", text, 503); }
std::unexpected<CommandError> wait_error(Wait w) {
  if (w == Wait::Cancelled) return fail("CANCELLED", "Cancelled", 499);
  return fail("TIMEOUT", "Timed out", 504);
}

// Drives the connection's io_context on this thread until `done` is set, the deadline passes or the cancel
// fires. A cancel from another thread posts an empty handler, which wakes the loop at once.
Wait run_until(WebSocketConn& c, const bool& done, Clock::time_point deadline, const Cancel* cancel) {
  CancelRegistration wake;
  if (cancel) wake = cancel->on_cancel([&c] { asio::post(c.ioc, [] {}); });
  while (!done) {
    if (cancel && cancel->cancelled()) return Wait::Cancelled;
    if (Clock::now() >= deadline) return Wait::TimedOut;
    if (c.ioc.stopped()) c.ioc.restart();
    if (c.ioc.run_one_until(deadline) == 0 && c.ioc.stopped() && !done) return Wait::TimedOut;  // no work left
  }
  return Wait::Done;
}

template <class F>
auto with_stream(WebSocketConn& c, F&& f) {
  return std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
          return decltype(f(std::declval<PlainWs&>()))();
        } else {
          return f(*s);
        }
      },
      c.ws);
}

// Closes the socket and lets every operation in flight finish (they fail at once), so that no handler
// outlives the locals it refers to. The connection is unusable afterwards.
void shut(WebSocketConn& c) {
  with_stream(c, [](auto& s) {
    beast::error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(s).socket().close(ignored);
  });
  c.closed = true;
  if (c.ioc.stopped()) c.ioc.restart();
  for (int i = 0; i < 1000 && c.ioc.poll() > 0; ++i) {
  }
}

bool benign_end(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

bool header_value_safe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Checks the peer's certificate against the trust store and the host: a name by the certificate's names,
// an address by its address entries.
Result<void> tls_setup(asio::ssl::context& ctx, TlsWs& s, const std::string& host) {
  beast::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) return network_error(ec.message());
  s.next_layer().set_verify_mode(asio::ssl::verify_peer);
  SSL* ssl = s.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  asio::ip::make_address(host, ec);
  bool is_address = !ec;
  if (is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 : SSL_set1_host(ssl, host.c_str()) != 1)
    return network_error("Cannot check the server's name");
  if (!is_address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return network_error("Cannot set the server's name");
  return {};
}

struct Target {
  bool tls = false;
  std::string host, port, host_header, path;
};

Result<Target> target_parse(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("VALIDATION_ERROR", "Invalid WebSocket address", 400);
  Target t;
  std::string scheme = std::string(parsed->scheme());
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "ws" && scheme != "wss") return fail("VALIDATION_ERROR", "Invalid WebSocket address", 400);
  t.tls = scheme == "wss";
  t.host = std::string(parsed->host_address());
  if (t.host.empty()) return fail("VALIDATION_ERROR", "Invalid WebSocket address", 400);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host()) + (parsed->has_port() ? ":" + t.port : "");
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

template <class S>
Result<void> shake_hands(WebSocketConn& c, S& s, const Target& t, const tcp::resolver::results_type& addresses,
                         const WsOptions& options, Clock::time_point deadline, const Cancel* cancel) {
  bool done = false;
  beast::error_code ec;
  auto finish = [&](beast::error_code e, auto&&...) {
    ec = e;
    done = true;
  };
  auto step = [&](auto start) -> Result<void> {
    done = false;
    start();
    if (Wait w = run_until(c, done, deadline, cancel); w != Wait::Done) {
      // The step is still in flight and its handler refers to this frame: end it here, while the frame lives.
      shut(c);
      return wait_error(w);
    }
    if (ec) return network_error(ec.message());
    return {};
  };
  TRY(step([&] { beast::get_lowest_layer(s).async_connect(addresses, finish); }));
  // Frames are small and answered at once (a pong, then an acknowledgement right behind it): without this
  // the second waits in the kernel until the peer has acknowledged the first, a round trip or, against a
  // peer that delays its acknowledgements, tens of milliseconds.
  beast::error_code no_delay_ec;
  beast::get_lowest_layer(s).socket().set_option(tcp::no_delay(true), no_delay_ec);
  if constexpr (std::is_same_v<S, TlsWs>) {
    TRY(tls_setup(*c.tls, s, t.host));
    TRY(step([&] { s.next_layer().async_handshake(asio::ssl::stream_base::client, finish); }));
  }
  s.set_option(websocket::stream_base::decorator([&options](websocket::request_type& req) {
    if (!options.user_agent.empty()) req.set(beast::http::field::user_agent, options.user_agent);
    for (const auto& [name, value] : options.headers) req.set(name, value);
  }));
  s.read_message_max(options.max_message);
  s.auto_fragment(false);
  s.control_callback([&c](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) c.close_seen = true;
    if (!c.on_control) return;
    WsControl what = kind == websocket::frame_type::ping   ? WsControl::Ping
                     : kind == websocket::frame_type::pong ? WsControl::Pong
                                                           : WsControl::Close;
    c.on_control(what, std::string_view(payload.data(), payload.size()));
  });
  TRY(step([&] { s.async_handshake(t.host_header, t.path, finish); }));
  // The decorator refers to the caller's options: later frames need none.
  s.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  return {};
}

Result<void> send(WebSocket& ws, bool text, std::string_view bytes, const Cancel* cancel) {
  WebSocketConn* c = ws.conn();
  if (!c || c->closed) return network_error("The connection is closed");
  bool done = false;
  beast::error_code ec;
  with_stream(*c, [&](auto& s) {
    s.text(text);
    s.async_write(asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
  });
  Wait w = run_until(*c, done, Clock::now() + c->write_timeout, cancel);
  if (w != Wait::Done) {
    shut(*c);  // half a message would corrupt the stream
    return wait_error(w);
  }
  if (ec) {
    shut(*c);
    return network_error(ec.message());
  }
  return {};
}
}  // namespace

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::unique_ptr<WebSocketConn> conn) : conn_(std::move(conn)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() {
  if (conn_) shut(*conn_);
}

Result<WebSocket> ws_connect(std::string_view url, const WsOptions& options, const Cancel* cancel) {
  const Target t = TRY(target_parse(url));
  for (const auto& [name, value] : options.headers)
    if (!header_value_safe(name) || !header_value_safe(value)) return fail("VALIDATION_ERROR", "Invalid header", 400);
  auto conn = std::make_unique<WebSocketConn>();
  conn->on_control = options.on_control;
  conn->write_timeout = options.write_timeout;
  const Clock::time_point deadline = Clock::now() + options.connect_timeout;

  tcp::resolver resolver(conn->ioc);
  tcp::resolver::results_type addresses;
  bool resolved = false;
  beast::error_code ec;
  resolver.async_resolve(t.host, t.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    addresses = std::move(r);
    resolved = true;
  });
  if (Wait w = run_until(*conn, resolved, deadline, cancel); w != Wait::Done) {
    resolver.cancel();
    return wait_error(w);
  }
  if (ec) return network_error(ec.message());

  Result<void> shaken;
  try {
    if (t.tls) {
      conn->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      auto& s = *conn->ws.emplace<std::unique_ptr<TlsWs>>(std::make_unique<TlsWs>(conn->ioc, *conn->tls));
      shaken = shake_hands(*conn, s, t, addresses, options, deadline, cancel);
    } else {
      auto& s = *conn->ws.emplace<std::unique_ptr<PlainWs>>(std::make_unique<PlainWs>(conn->ioc));
      shaken = shake_hands(*conn, s, t, addresses, options, deadline, cancel);
    }
  } catch (const std::exception& e) {
    shaken = network_error(e.what());
  }
  if (!shaken) {
    shut(*conn);
    return std::unexpected(std::move(shaken).error());
  }
  return WebSocket(std::move(conn));
}

Result<void> ws_send_text(WebSocket& ws, std::string_view text, const Cancel* cancel) {
  return send(ws, true, text, cancel);
}

Result<void> ws_send_binary(WebSocket& ws, std::string_view bytes, const Cancel* cancel) {
  return send(ws, false, bytes, cancel);
}

Result<void> ws_ping(WebSocket& ws, std::string_view payload, const Cancel* cancel) {
  WebSocketConn* c = ws.conn();
  if (!c || c->closed) return network_error("The connection is closed");
  if (payload.size() > websocket::ping_data::static_capacity) return fail("VALIDATION_ERROR", "Ping payload too long", 400);
  bool done = false;
  beast::error_code ec;
  with_stream(*c, [&](auto& s) {
    s.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code e) {
      ec = e;
      done = true;
    });
  });
  Wait w = run_until(*c, done, Clock::now() + c->write_timeout, cancel);
  if (w != Wait::Done || ec) {
    shut(*c);
    return w != Wait::Done ? wait_error(w) : network_error(ec.message());
  }
  return {};
}

Result<WsMessage> ws_read(WebSocket& ws, Clock::time_point deadline, const Cancel* cancel) {
  WebSocketConn* c = ws.conn();
  if (!c || c->closed) return WsMessage{WsKind::Close, {}, std::nullopt};
  if (!c->read_pending) {
    c->read_pending = true;
    c->read_done = false;
    with_stream(*c, [&](auto& s) {
      s.async_read(c->buffer, [c](beast::error_code e, std::size_t) {
        c->read_error = e;
        c->read_done = true;
      });
    });
  }
  if (Wait w = run_until(*c, c->read_done, deadline, cancel); w != Wait::Done) return wait_error(w);
  c->read_pending = false;
  c->read_done = false;
  if (const beast::error_code ec = c->read_error) {
    WsMessage closed{WsKind::Close, {}, std::nullopt};
    // A close frame that came is the peer's word even when the connection failed right after it (a server
    // that resets the socket instead of waiting for our answer to the close): its code says whether
    // reconnecting can help at all.
    if (ec == websocket::error::closed || c->close_seen) {
      with_stream(*c, [&](auto& s) {
        const websocket::close_reason& why = s.reason();
        if (why.code != websocket::close_code::none) closed.code = static_cast<std::uint16_t>(why.code);
        closed.data = std::string(why.reason.data(), why.reason.size());
      });
    }
    shut(*c);
    if (c->close_seen || benign_end(ec)) return closed;
    return network_error(ec.message());
  }
  bool text = with_stream(*c, [](auto& s) { return s.got_text(); });
  WsMessage message{text ? WsKind::Text : WsKind::Binary, beast::buffers_to_string(c->buffer.data()), std::nullopt};
  c->buffer.clear();
  return message;
}

void ws_close(WebSocket& ws, std::optional<std::uint16_t> code, std::string_view reason, std::chrono::milliseconds wait,
              const Cancel* cancel) {
  WebSocketConn* c = ws.conn();
  if (!c || c->closed) return;
  websocket::close_reason why;
  if (code) {
    why.code = *code;
    why.reason = std::string(reason.substr(0, 120));
  }
  bool done = false;
  with_stream(*c, [&](auto& s) { s.async_close(why, [&](beast::error_code) { done = true; }); });
  (void)run_until(*c, done, Clock::now() + wait, cancel);
  shut(*c);
}

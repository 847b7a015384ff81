/*
 * Runs a WebSocket server on a free loopback port, plain or over TLS, and hands each upgraded
 * connection to the test's handler. One thread accepts and starts a thread per connection, which
 * does the handshakes with blocking calls; after that the handler's calls on its peer drive the
 * connection's own io_context. The state is shared by the server object and its threads. Stopping
 * shuts the sockets down, so that blocked calls fail and the threads can be joined.
 */
#include "support/fake_ws_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeWsServerState {
  // Never run: it only backs the blocking accepts, while each connection has an io_context of its
  // own.
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  FakeWsServer::Handler handler;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::set<int> open_fds;  // guarded by mu: shut down on stop to wake blocked handlers
  std::vector<std::thread> threads;  // guarded by mu
  std::thread accept_thread;
  int port = 0;
};

namespace {
using Clock = std::chrono::steady_clock;

// Every operation is asynchronous on the connection's own io_context, which the handler's thread drives
// while it waits, so that pings are answered (and pongs seen) whenever the handler waits for anything.
template <class S>
class Peer final : public FakeWsPeer {
 public:
  Peer(S& ws, asio::io_context& ioc) : ws_(ws), ioc_(ioc) {
    // Beast calls this from within a read, so pings and pongs are noticed only while a read is
    // pending and the io_context is driven.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
      if (kind != websocket::frame_type::pong) return;
      last_pong_ns = Clock::now().time_since_epoch().count();
      ++pongs;
    });
  }
  ~Peer() override {
    // Nothing started here may run once the peer is gone: close the socket and let the operations fail.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    // A context that ran out of work counts as stopped and would run nothing until restarted. The
    // loop ends at the first round without a handler to run, or after 1000.
    ioc_.restart();
    for (int i = 0; i < 1000 && ioc_.poll() > 0; ++i) {
    }
  }
  const std::string& target() const override { return target_; }
  // Names are stored in lower case by serve(), so they must be asked for that way. A header that
  // was not sent gives an empty text.
  const std::string& header(std::string_view name) const override {
    static const std::string none;
    auto it = headers_.find(std::string(name));
    return it == headers_.end() ? none : it->second;
  }
  std::optional<FakeWsMessage> read() override {
    if (closed_) return std::nullopt;
    start_read();
    run([this] { return read_done_; }, std::nullopt);
    // Clearing both flags lets the next call start a new read. Until then a message that
    // wait_readable or wait_pong brought in stays in the buffer for this method.
    read_pending_ = false;
    read_done_ = false;
    if (read_error_) {
      closed_ = true;
      return std::nullopt;
    }
    FakeWsMessage message{ws_.got_text(), beast::buffers_to_string(buffer_.data())};
    // Without this the next message would be appended to the one just returned.
    buffer_.consume(buffer_.size());
    return message;
  }
  // True also when the connection is closed or the read failed, so the caller goes on to read()
  // and gets the empty result there. False means the time ran out or only wake_fd fired; the read
  // stays pending either way.
  bool wait_readable(std::chrono::milliseconds timeout, int wake_fd) override {
    if (closed_) return true;
    start_read();
    if (read_done_) return true;
    bool woken = false;
    std::optional<asio::posix::stream_descriptor> wake;
    if (wake_fd >= 0) {
      // The stream descriptor closes what it holds, so it gets a duplicate and the caller's
      // wake_fd stays open.
      wake.emplace(ioc_, ::dup(wake_fd));
      wake->async_wait(asio::posix::stream_descriptor::wait_read, [&woken](beast::error_code) { woken = true; });
    }
    run([&] { return read_done_ || woken; }, Clock::now() + timeout);
    if (wake) {
      beast::error_code ignored;
      wake->cancel(ignored);
      // The cancelled wait still runs its handler, which writes to the local `woken`, so it has to
      // finish before this method returns.
      run([&] { return woken; }, std::nullopt);
    }
    return read_done_;
  }
  bool send_text(std::string_view text) override { return write(true, text); }
  bool send_binary(std::string_view bytes) override { return write(false, bytes); }
  bool ping(std::string_view payload) override {
    if (closed_) return false;
    bool done = false;
    beast::error_code ec;
    last_ping_ns = Clock::now().time_since_epoch().count();
    ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run([&] { return done; }, std::nullopt);
    return !ec;
  }
  // `seen` is a value of `pongs` the caller took earlier, so a pong that came in between counts at
  // once. A finished read, be it a message or an error, also ends the wait, so false can come
  // before the timeout.
  bool wait_pong(int seen, std::chrono::milliseconds timeout) override {
    if (closed_) return false;
    start_read();
    run([&] { return pongs.load() > seen || read_done_; }, Clock::now() + timeout);
    return pongs.load() > seen;
  }
  void close(std::uint16_t code) override {
    if (closed_) return;
    bool done = false;
    ws_.async_close(websocket::close_reason(code), [&](beast::error_code) { done = true; });
    // The closing handshake needs the client's answer. After 5 seconds without it the socket is
    // dropped, which makes the operation fail, and the second run lets its handler set `done`
    // while that local still exists.
    if (!run([&] { return done; }, Clock::now() + std::chrono::seconds(5))) drop();
    run([&] { return done; }, std::nullopt);
    closed_ = true;
  }
  void close_then_reset(std::uint16_t code) override {
    if (closed_) return;
    // The frame written as it travels (a server's frames are not masked): FIN and opcode 8, the length,
    // then the code in network order.
    const unsigned char frame[4] = {0x88, 0x02, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    // Sent at once, not held back behind unacknowledged data: a reset drops what is still unsent.
    socket.set_option(tcp::no_delay(true), ec);
    // Written to the layer below the WebSocket stream, so Beast does not wait for the client's
    // closing frame; over TLS it is still encrypted.
    asio::write(ws_.next_layer(), asio::buffer(frame, sizeof frame), ec);
    // Lingering with a time of zero makes the close send a reset instead of an orderly end.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    closed_ = true;
  }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    closed_ = true;
  }
  void go_silent() override {
    // Nothing is read, so no ping is answered; only the client's leaving (or the server's stop) ends it.
    const int fd = beast::get_lowest_layer(ws_).native_handle();
    while (true) {
      // Readable data is not asked for, so messages from the client do not end the wait.
      pollfd look{fd, POLLRDHUP, 0};
      const int ready = ::poll(&look, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (look.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) break;
    }
    drop();
  }

  std::string target_;
  std::map<std::string, std::string> headers_;

 private:
  void start_read() {
    // The flag stays set after the read has finished, until read() takes the message, so an
    // untaken message is not overwritten.
    if (read_pending_) return;
    read_pending_ = true;
    read_done_ = false;
    ws_.async_read(buffer_, [this](beast::error_code e, std::size_t) {
      read_error_ = e;
      read_done_ = true;
    });
  }
  // Drives the connection until `done` holds or the deadline passes; false on the deadline.
  template <class Done>
  bool run(Done done, std::optional<Clock::time_point> deadline) {
    while (!done()) {
      if (deadline && Clock::now() >= *deadline) return false;
      // An io_context that ran out of handlers stops, and run_one() would return 0 at once without
      // this.
      if (ioc_.stopped()) ioc_.restart();
      const std::size_t ran = deadline ? ioc_.run_one_until(*deadline) : ioc_.run_one();
      if (ran == 0 && ioc_.stopped() && !done() && !deadline) return false;  // nothing left that could finish
    }
    return true;
  }
  bool write(bool text, std::string_view bytes) {
    if (closed_) return false;
    bool done = false;
    beast::error_code ec;
    ws_.text(text);
    last_send_ns = Clock::now().time_since_epoch().count();
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // The operation refers to the caller's bytes and to the locals above, so the method waits for
    // it to end.
    run([&] { return done; }, std::nullopt);
    return !ec;
  }

  S& ws_;
  asio::io_context& ioc_;
  beast::flat_buffer buffer_;
  bool read_pending_ = false;
  bool read_done_ = false;
  beast::error_code read_error_;
  bool closed_ = false;
};

template <class S>
void serve(FakeWsServerState& state, S& ws, asio::io_context& ioc) {
  // 64 << 20 is 67,108,864 bytes; a longer message makes the read fail.
  ws.read_message_max(std::size_t{64} << 20);
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> req;
  beast::error_code ec;
  // The upgrade request is read here and not by accept(), so that its target and headers can be
  // kept for the handler.
  beast::http::read(ws.next_layer(), buffer, req, ec);
  if (ec || !websocket::is_upgrade(req)) return;
  Peer<S> peer(ws, ioc);
  peer.target_ = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    // Header names ignore case, so "X-Key" is kept as "x-key"; of a repeated name the last value
    // stays.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    peer.headers_[name] = std::string(field.value());
  }
  ws.accept(req, ec);
  if (ec) return;
  state.handler(peer);
}

void connection(std::shared_ptr<FakeWsServerState> state, tcp::socket accepted) {
  const int fd = accepted.native_handle();
  {
    std::lock_guard hold(state->mu);
    state->open_fds.insert(fd);
    if (state->stopping) ::shutdown(fd, SHUT_RDWR);  // the stop ran before this connection was listed
  }
  {
    // The connection's own io_context, driven only by this thread.
    asio::io_context ioc;
    beast::error_code ec;
    tcp::socket socket(ioc);
    // The accepted socket is tied to the shared io_context, so its descriptor is released and
    // taken over by a socket on this thread's own.
    socket.assign(tcp::v4(), accepted.release(ec), ec);
    if (!ec && state->tls) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *state->tls);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve(*state, ws, ioc);
    } else if (!ec) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      serve(*state, ws, ioc);
    }
  }
  std::lock_guard hold(state->mu);
  state->open_fds.erase(fd);
}
}  // namespace

FakeWsServer::FakeWsServer(Handler handler, std::optional<FakeTlsIdentity> tls)
    : state_(std::make_shared<FakeWsServerState>()) {
  state_->handler = std::move(handler);
  if (tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    state_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(where.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(where);
  state_->acceptor.listen();
  // Port 0 let the system choose, so the real number is read back after binding.
  state_->port = state_->acceptor.local_endpoint().port();
  state_->accept_thread = std::thread([state = state_] {
    while (!state->stopping) {
      beast::error_code ec;
      tcp::socket socket(state->ioc);
      state->acceptor.accept(socket, ec);
      if (ec || state->stopping) break;
      ++state->accepted;
      std::lock_guard hold(state->mu);
      state->threads.emplace_back(connection, state, std::move(socket));
    }
  });
}

// Blocks until each handler has returned, so a handler has to end once its peer reports a failure.
FakeWsServer::~FakeWsServer() {
  state_->stopping = true;
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  // Joined before the swap below, so no further connection thread can be added after it.
  state_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(state_->mu);
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(state_->threads);
  }
  // Joined without holding mu, because each connection thread takes it at its end to remove its
  // descriptor.
  for (auto& t : threads) t.join();
}

int FakeWsServer::port() const { return state_->port; }
// Counts accepted TCP connections, including those whose TLS or WebSocket handshake fails later.
int FakeWsServer::connections() const { return state_->accepted; }

std::string FakeWsServer::url(std::string_view path) const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

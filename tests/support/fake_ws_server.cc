#include "support/fake_ws_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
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
template <class S>
class Peer final : public FakeWsPeer {
 public:
  explicit Peer(S& ws) : ws_(ws) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      last_pong_ns = std::chrono::steady_clock::now().time_since_epoch().count();
      ++pongs;
    });
  }
  const std::string& target() const override { return target_; }
  const std::string& header(std::string_view name) const override {
    static const std::string none;
    auto it = headers_.find(std::string(name));
    return it == headers_.end() ? none : it->second;
  }
  std::optional<FakeWsMessage> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return FakeWsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }
  bool wait_readable(std::chrono::milliseconds timeout, int wake_fd) override {
    if constexpr (!std::is_same_v<S, websocket::stream<tcp::socket>>) {
      if (SSL_pending(ws_.next_layer().native_handle()) > 0) return true;
    }
    pollfd fds[2] = {{beast::get_lowest_layer(ws_).native_handle(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, wake_fd < 0 ? 1 : 2, static_cast<int>(timeout.count())) <= 0) return false;
    return fds[0].revents != 0;
  }
  bool send_text(std::string_view text) override { return write(true, text); }
  bool send_binary(std::string_view bytes) override { return write(false, bytes); }
  bool ping(std::string_view payload) override {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
    return !ec;
  }
  void close(std::uint16_t code) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(code), ec);
  }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  std::string target_;
  std::map<std::string, std::string> headers_;

 private:
  bool write(bool text, std::string_view bytes) {
    beast::error_code ec;
    ws_.text(text);
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  S& ws_;
};

template <class S>
void serve(FakeWsServerState& state, S& ws) {
  ws.read_message_max(std::size_t{64} << 20);
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> req;
  beast::error_code ec;
  beast::http::read(ws.next_layer(), buffer, req, ec);
  if (ec || !websocket::is_upgrade(req)) return;
  Peer<S> peer(ws);
  peer.target_ = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    peer.headers_[name] = std::string(field.value());
  }
  ws.accept(req, ec);
  if (ec) return;
  state.handler(peer);
}

void connection(std::shared_ptr<FakeWsServerState> state, tcp::socket socket) {
  const int fd = socket.native_handle();
  {
    std::lock_guard hold(state->mu);
    state->open_fds.insert(fd);
    if (state->stopping) ::shutdown(fd, SHUT_RDWR);  // the stop ran before this connection was listed
  }
  if (state->tls) {
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *state->tls);
    beast::error_code ec;
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serve(*state, ws);
    std::lock_guard hold(state->mu);
    state->open_fds.erase(fd);
  } else {
    websocket::stream<tcp::socket> ws(std::move(socket));
    serve(*state, ws);
    std::lock_guard hold(state->mu);
    state->open_fds.erase(fd);
  }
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

FakeWsServer::~FakeWsServer() {
  state_->stopping = true;
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  state_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(state_->mu);
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

int FakeWsServer::port() const { return state_->port; }
int FakeWsServer::connections() const { return state_->accepted; }

std::string FakeWsServer::url(std::string_view path) const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

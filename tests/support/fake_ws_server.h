// FakeWsServer: a WebSocket server on 127.0.0.1 for tests, plain or over TLS, on Boost.Beast.
//
// Each connection runs the test's handler on a thread of its own with a FakeWsPeer to read and write; the
// client's pings are answered whenever the handler waits for anything except in go_silent. The
// server stops (and every blocked read or write in a handler gives up) when it is destroyed, so destruction
// never hangs on a handler that waits for the client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct FakeWsMessage {
  bool text = true;
  std::string data;
};

// One accepted connection, as the handler sees it. Every call answers false (or none) once the client
// has gone or the server is stopping.
class FakeWsPeer {
 public:
  virtual ~FakeWsPeer() = default;
  virtual const std::string& target() const = 0;  // the request path and query of the handshake
  virtual const std::string& header(std::string_view name) const = 0;  // a handshake header, empty when absent
  virtual std::optional<FakeWsMessage> read() = 0;  // the next data message; none once closed
  // Whether the client sent something (a read would not block for long) within the time; lets a
  // handler push frames of its own between the client's. A readable `wake_fd` (when not -1) ends the
  // wait early too, answering false.
  virtual bool wait_readable(std::chrono::milliseconds timeout, int wake_fd = -1) = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  virtual bool ping(std::string_view payload) = 0;
  // Waits until more than `seen` pongs came (a data message the client sends meanwhile is kept for the
  // next read); false on the time-out or once closed.
  virtual bool wait_pong(int seen, std::chrono::milliseconds timeout) = 0;
  virtual void close(std::uint16_t code) = 0;  // a close frame with this code
  virtual void drop() = 0;                     // the socket closed without a close frame
  // A close frame with this code, then at once a reset of the connection (no wait for the client's answer
  // to the close), as a server or proxy that tears the connection down after its close frame does.
  virtual void close_then_reset(std::uint16_t code) = 0;
  // A peer that went quiet: reads nothing and answers nothing (no pong either) until the client leaves or
  // the server stops; the socket is closed afterwards.
  virtual void go_silent() = 0;
  std::atomic<int> pongs{0};  // pongs received while reading
  std::atomic<int> pings{0};  // pings received while reading (each answered with a pong)
  std::atomic<std::int64_t> last_pong_ns{0};  // steady-clock time of the latest pong
  // Steady-clock times at which this side began writing its latest ping and its latest data message: round
  // trips are timed from the start of the write, which a thread switch inside the write cannot move.
  std::int64_t last_ping_ns = 0;
  std::int64_t last_send_ns = 0;
};

struct FakeTlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct FakeWsServerState;

class FakeWsServer {
 public:
  using Handler = std::function<void(FakeWsPeer&)>;
  explicit FakeWsServer(Handler handler, std::optional<FakeTlsIdentity> tls = std::nullopt);
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  int port() const;
  // "ws://127.0.0.1:<port><path>" (wss:// with TLS).
  std::string url(std::string_view path = "/") const;
  // How many connections were accepted so far.
  int connections() const;

 private:
  std::shared_ptr<FakeWsServerState> state_;
};

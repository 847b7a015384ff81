// The one WebSocket client of the program: ws:// and wss:// over Boost.Beast, behind plain functions so that
// nothing else compiles Beast.
//
// A WebSocket is used by one thread at a time (its owner). Each connection runs on an io_context of its own
// that only the caller's thread drives, inside the call that waits; a Cancel posts a wake-up to it, so every
// wait ends at once when the token fires. wss:// checks the server's certificate against the system's trust
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured, as OpenSSL reads them) and the host name or address
// against the certificate; nothing turns the check off.
//
// Pings from the server are answered by the client itself; ws_ping sends one, and every ping, pong and close
// frame seen while reading is reported to WsOptions::on_control. A read that runs out of time stays pending
// and its message is delivered by the next ws_read, so a late answer is never torn in half. A write that runs
// out of time, or any transport error, leaves the connection closed.
//
// Failures are CommandErrors:
//   cancelled                        "CANCELLED"        499 "Cancelled"
//   out of time                      "TIMEOUT"          504 "Timed out"
//   a URL that is not ws:// or wss://"VALIDATION_ERROR" 400 "Invalid WebSocket address"
//   anything else (refused, TLS, handshake refused, connection lost)
//                                    "NETWORK_ERROR"    503 the library's description
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/http_client.h"
#include "platform/result.h"

enum class WsControl { Ping, Pong, Close };

struct WsOptions {
  std::string user_agent;  // sent on the handshake when not empty
  HttpHeaders headers;     // further handshake headers (a bearer token, a protocol)
  std::size_t max_message = std::size_t{512} << 20;  // a full-page screenshot arrives as one message
  std::chrono::milliseconds connect_timeout{15'000};  // resolving, connecting, TLS and the handshake
  std::chrono::milliseconds write_timeout{60'000};
  // Told of each control frame seen while reading or writing, on the caller's thread.
  std::function<void(WsControl kind, std::string_view payload)> on_control;
};

enum class WsKind { Text, Binary, Close };

struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string data;                     // Text, Binary: the payload; Close: the reason
  std::optional<std::uint16_t> code;    // Close: the status code, when the peer sent one
};

struct WebSocketConn;

class WebSocket {
 public:
  WebSocket();
  explicit WebSocket(std::unique_ptr<WebSocketConn> conn);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // drops the connection without a closing handshake
  WebSocketConn* conn() const { return conn_.get(); }

 private:
  std::unique_ptr<WebSocketConn> conn_;
};

// Resolves, connects and shakes hands.
[[nodiscard]] Result<WebSocket> ws_connect(std::string_view url, const WsOptions& options,
                                           const Cancel* cancel = nullptr);
[[nodiscard]] Result<void> ws_send_text(WebSocket& ws, std::string_view text, const Cancel* cancel = nullptr);
[[nodiscard]] Result<void> ws_send_binary(WebSocket& ws, std::string_view bytes, const Cancel* cancel = nullptr);
[[nodiscard]] Result<void> ws_ping(WebSocket& ws, std::string_view payload, const Cancel* cancel = nullptr);
// The next data message, or Close once the peer closed (a close frame, or the end of the stream). After a
// Close every further read answers Close again.
[[nodiscard]] Result<WsMessage> ws_read(WebSocket& ws, std::chrono::steady_clock::time_point deadline,
                                        const Cancel* cancel = nullptr);
// Sends a close frame (without a status code when code is empty), waits up to `wait` for the peer's, then
// closes the socket. Errors are dropped: the connection is gone either way.
void ws_close(WebSocket& ws, std::optional<std::uint16_t> code, std::string_view reason,
              std::chrono::milliseconds wait, const Cancel* cancel = nullptr);

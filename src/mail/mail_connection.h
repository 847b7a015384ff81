// The connection layer that the IMAP and SMTP clients share: a TCP connection with a connect time-out,
// TLS verified by the system's trusted certificates with the host name checked and sent as SNI, and a
// buffered connection whose writes and line reads each run under a deadline.
//
// A MailConnection belongs to the one task that uses it; it is closed when dropped. Every failure is a
// sentence for a person.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

template <class T>
using MailResult = std::expected<T, std::string>;

inline constexpr std::string_view kMailStopped = "The mail server stopped responding";
inline constexpr std::string_view kMailClosed = "The mail server closed the connection";
inline constexpr std::string_view kMailLineTooLong = "The mail server sent a line that is too long";

inline constexpr std::chrono::milliseconds kMailConnectTimeout{20'000};
inline constexpr std::chrono::milliseconds kMailIoTimeout{60'000};
inline constexpr std::size_t kMailReadBufferBytes = 8192;
// A line longer than this is refused instead of growing without end: far above any real response line
// (message bodies travel in literals), it still holds the UIDs of a very large SEARCH answer.
inline constexpr std::size_t kMailMaxLineBytes = 8 * 1024 * 1024;

// Where a connection's bytes come from and go to: a TCP socket, TLS over one, or (in tests and fuzzers)
// bytes in memory. Each operation waits at most until the deadline.
class MailStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~MailStream() = default;
  // Some bytes (at least one), 0 at the end of the stream, or an error text (kMailStopped at the deadline).
  virtual MailResult<std::size_t> read_some(char* out, std::size_t size, Deadline deadline) = 0;
  virtual MailResult<void> write_all(std::string_view bytes, Deadline deadline) = 0;
};

// An open TCP connection, not yet secured.
struct MailTcp {
  int fd = -1;
  MailTcp() = default;
  explicit MailTcp(int f) : fd(f) {}
  MailTcp(MailTcp&& other) noexcept : fd(other.fd) { other.fd = -1; }
  MailTcp& operator=(MailTcp&& other) noexcept;
  MailTcp(const MailTcp&) = delete;
  MailTcp& operator=(const MailTcp&) = delete;
  ~MailTcp();
};

struct MailConnection {
  std::unique_ptr<MailStream> stream;
  std::string buffer;          // bytes read ahead of the caller, at most one buffer fill
  std::size_t buffer_at = 0;   // the first byte not yet handed out
  // The deadline of one write, one line, and one literal's kept part (a test seam; 60 seconds).
  std::chrono::milliseconds io_timeout = kMailIoTimeout;

  std::size_t buffered() const { return buffer.size() - buffer_at; }
};

// Connects to host:port (the name resolved by the system) within 20 seconds.
[[nodiscard]] MailResult<MailTcp> mail_tcp_connect(std::string_view host, std::uint16_t port,
                                                   std::chrono::milliseconds timeout = kMailConnectTimeout);
// A TLS client over the TCP connection: the certificate checked against the system's trusted
// certificates (SSL_CERT_FILE and SSL_CERT_DIR are honoured), the host name checked and sent as SNI.
// The handshake is bounded by the same deadline as a line read.
[[nodiscard]] MailResult<std::unique_ptr<MailStream>> mail_tls_connect(std::string_view host, MailTcp tcp);
// The TCP connection unencrypted, for the SMTP greeting before STARTTLS. The stream borrows the socket,
// which stays owned by `tcp` (and goes on to carry TLS).
std::unique_ptr<MailStream> mail_plain_stream(const MailTcp& tcp);
// Bytes in memory, read in pieces of at most `piece` bytes, then the end of the stream; writes are kept
// in `*written` when given. For tests and fuzzers.
std::unique_ptr<MailStream> mail_memory_stream(std::string bytes, std::string* written = nullptr,
                                               std::size_t piece = 4096);

MailConnection mail_conn_new(std::unique_ptr<MailStream> stream);
// Writes all bytes under the write deadline.
[[nodiscard]] MailResult<void> mail_write(MailConnection& conn, std::string_view bytes);
// The next line with its line feed, or a last line without one; kMailClosed when the stream ends before
// any byte of the line.
[[nodiscard]] MailResult<std::string> mail_line_read(MailConnection& conn);
// Exactly `count` bytes under one deadline (the buffered ones first); an early end is kMailClosed.
[[nodiscard]] MailResult<std::string> mail_read_exact(MailConnection& conn, std::size_t count);
// Reads and drops `count` bytes in pieces of at most 8192 under one deadline.
[[nodiscard]] MailResult<void> mail_read_discard(MailConnection& conn, std::uint64_t count);

/*
 * Moves bytes between the mail clients and a server: it connects a socket, puts a plain, TLS or
 * in-memory stream over it, and reads lines or counted bytes through one buffer per connection.
 * The sockets it opens are non-blocking; a stream tries its call first and waits in poll only when
 * the call cannot go on, up to a deadline. The usual order is TCP connect, TLS handshake, new
 * connection, then writes and reads. Bytes that arrive beyond a line stay in the connection's
 * buffer, so reading from the stream directly would lose them. A stream reports its end as a read
 * of zero bytes.
 */
#include "mail/mail_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/broken_pipe.h"

namespace {
using Clock = std::chrono::steady_clock;
using Deadline = MailStream::Deadline;

// A deadline already past gives 0, so poll returns at once; a negative number would make it wait
// without limit. The upper bound of one hour, 3,600,000 ms, keeps the value within an int.
int ms_left(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Waits until the socket is ready for `events`; false when the deadline passed first.
bool wait_ready(int fd, short events, Deadline deadline) {
  // The time left is worked out anew in each round, so interrupting signals cannot stretch the
  // wait.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms_left(deadline));
    // Also true for a hang-up or a socket error, which the caller's next call then reports.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

std::string errno_text(int err) { return std::strerror(err); }

// Takes the oldest queued error and empties the queue, so that leftovers are not blamed on a later
// call.
std::string tls_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Borrows the descriptor and never closes it; the owner must keep it open for as long as the
// stream is used.
class PlainStream final : public MailStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  MailResult<std::size_t> read_some(char* out, std::size_t size, Deadline deadline) override {
    for (;;) {
      // Tried before any waiting, so data that is already there is returned even when the deadline
      // has passed.
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text(errno));
      if (!wait_ready(fd_, POLLIN, deadline)) return std::unexpected(std::string(kMailStopped));
    }
  }
  // Sends in as many parts as the socket takes. After a failure part of the bytes may be out, so
  // the caller cannot simply send them again.
  MailResult<void> write_all(std::string_view bytes, Deadline deadline) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text(errno));
      if (!wait_ready(fd_, POLLOUT, deadline)) return std::unexpected(std::string(kMailStopped));
    }
    return {};
  }

 private:
  int fd_;
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Owns the socket, the context and the TLS state. Members are destroyed in reverse order, so the
// TLS state goes first and the socket is closed last; the destructor body runs before that, while
// the close notice can still be sent.
class TlsStream final : public MailStream {
 public:
  TlsStream(MailTcp tcp, std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}
  // OpenSSL writes through a socket BIO that sends without MSG_NOSIGNAL, and reading may write too (a key
  // update's answer): every call into the connection holds the SIGPIPE of a server that went away.
  ~TlsStream() override {
    // A close notice without waiting for the server's; a failure here changes nothing, and a server
    // that dropped the connection already must not end the program either.
    const BrokenPipeShield shield;
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  MailResult<std::size_t> read_some(char* out, std::size_t size, Deadline deadline) override {
    const BrokenPipeShield shield;
    for (;;) {
      std::size_t got = 0;
      const int rc = SSL_read_ex(ssl_.get(), out, size, &got);
      if (rc == 1) return got;
      const int err = SSL_get_error(ssl_.get(), rc);
      // The peer's close notice is the regular end of the stream.
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      // With nothing in OpenSSL's queue the cause is in errno. A reset, a broken pipe or no error
      // at all counts as the end; readers that expect more bytes then report the closed connection
      // themselves.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return std::size_t{0};
        return std::unexpected(errno_text(errno));
      }
      if (err == SSL_ERROR_SSL) {
        // A peer that drops the connection without a close notice reads as the end of the stream.
        const unsigned long code = ERR_peek_error();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return std::size_t{0};
        }
        return std::unexpected(tls_error_text());
      }
      // A TLS read may have to write first, so the direction to wait for comes from the error and
      // not from the method.
      const short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return std::unexpected(tls_error_text());
      if (!wait_ready(tcp_.fd, events, deadline)) return std::unexpected(std::string(kMailStopped));
    }
  }
  MailResult<void> write_all(std::string_view bytes, Deadline deadline) override {
    const BrokenPipeShield shield;
    while (!bytes.empty()) {
      std::size_t put = 0;
      // OpenSSL wants an unfinished write repeated with the same data; `bytes` only moves on after
      // a success, so the retry passes the same range.
      const int rc = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &put);
      if (rc == 1) {
        bytes.remove_prefix(put);
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), rc);
      // EPIPE stands in when errno is 0, which would otherwise give a text that reads like
      // success.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::unexpected(errno_text(errno ? errno : EPIPE));
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return std::unexpected(tls_error_text());
      if (!wait_ready(tcp_.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return std::unexpected(std::string(kMailStopped));
    }
    return {};
  }

 private:
  MailTcp tcp_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// Ignores deadlines because it never waits. `written` may be null; otherwise it must outlive the
// stream.
class MemoryStream final : public MailStream {
 public:
  // A piece size of 0 is raised to 1, as a read of zero bytes would look like the end of the
  // stream.
  MemoryStream(std::string bytes, std::string* written, std::size_t piece)
      : bytes_(std::move(bytes)), written_(written), piece_(std::max<std::size_t>(piece, 1)) {}
  MailResult<std::size_t> read_some(char* out, std::size_t size, Deadline) override {
    // Once all bytes are used up the minimum is 0, which readers take as the end.
    const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  MailResult<void> write_all(std::string_view bytes, Deadline) override {
    if (written_) written_->append(bytes);
    return {};
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::string* written_;
  std::size_t piece_;
};

// Fills the buffer once when it is empty; false at the end of the stream.
MailResult<bool> buffer_fill(MailConnection& conn, Deadline deadline) {
  // Unread bytes must be used up first, because the read below overwrites the buffer from its
  // start.
  if (conn.buffered() > 0) return true;
  // The full size is only room for the read; the buffer shrinks afterwards to what really arrived.
  conn.buffer.resize(kMailReadBufferBytes);
  conn.buffer_at = 0;
  auto got = conn.stream->read_some(conn.buffer.data(), conn.buffer.size(), deadline);
  if (!got) {
    // Without this the unfilled room would count as buffered data on the next call.
    conn.buffer.clear();
    return std::unexpected(std::move(got).error());
  }
  conn.buffer.resize(*got);
  return *got > 0;
}

// Taken once per operation and not per read, so a server that trickles single bytes cannot keep a
// line or a literal going forever.
Deadline io_deadline(const MailConnection& conn) { return Clock::now() + conn.io_timeout; }

// Connects one resolved address without blocking past the deadline; the socket, or errno.
std::expected<int, int> connect_one(const addrinfo& address, Deadline deadline) {
  // Non-blocking, so that connect returns at once and the deadline can be kept; SOCK_CLOEXEC keeps
  // the socket from programs started later.
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  if (!wait_ready(fd, POLLOUT, deadline)) {
    ::close(fd);
    return std::unexpected(ETIMEDOUT);
  }
  // A writable socket only says that the attempt is over. SO_ERROR tells whether it worked, with 0
  // for a connection.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}
}  // namespace

// Closes the socket held so far and takes the other's, leaving -1 there so that only one object
// closes it. The self-check keeps an assignment to itself from closing the socket it should keep.
MailTcp& MailTcp::operator=(MailTcp&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

MailTcp::~MailTcp() {
  if (fd >= 0) ::close(fd);
}

// Tries the resolved addresses in order and returns the first that connects. They share one
// deadline; name resolution uses up part of it but is not cut short by it.
MailResult<MailTcp> mail_tcp_connect(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  const std::string host_text(host), port_text = std::to_string(port);
  addrinfo hints{};
  // Asks for IPv4 and IPv6 addresses alike.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    return std::unexpected(fmt::format("Could not reach {}:{} ({})", host, port, ::gai_strerror(rc)));
  int last_error = ECONNREFUSED;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    auto fd = connect_one(*a, deadline);
    if (fd) {
      ::freeaddrinfo(found);
      return MailTcp(*fd);
    }
    last_error = fd.error();
    // A timeout ends the search, because the next address would have to use the same deadline.
    if (last_error == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  if (last_error == ETIMEDOUT) return std::unexpected(fmt::format("Could not reach {}:{}", host, port));
  return std::unexpected(fmt::format("Could not reach {}:{} ({})", host, port, errno_text(last_error)));
}

// Takes the socket over by value, so each failure path also closes it. Success requires a
// certificate chain that leads to the system's trusted roots and names `host`.
MailResult<std::unique_ptr<MailStream>> mail_tls_connect(std::string_view host, MailTcp tcp) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return std::unexpected(tls_error_text());
  // Without this a client would complete the handshake even with a certificate that fails the
  // check.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  const std::string host_text(host);
  // The host name is set twice for two purposes: set1_host has the certificate checked against it,
  // and the TLS extension tells the server which name is wanted.
  if (!ssl || SSL_set_fd(ssl.get(), tcp.fd) != 1 || SSL_set1_host(ssl.get(), host_text.c_str()) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), host_text.c_str()) != 1)
    return std::unexpected(tls_error_text());
  // The handshake has no deadline of its own in the protocol; a stalled server must not hold the task.
  const Deadline deadline = Clock::now() + kMailIoTimeout;
  const BrokenPipeShield shield;  // a server that closes during the handshake
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_ready(tcp.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
        return std::unexpected(fmt::format("Secure connection to {} failed: {}", host, kMailStopped));
      continue;
    }
    std::string why;
    // Asked first because it names the exact certificate problem, where the error queue would only
    // say that verification failed.
    if (const long verify = SSL_get_verify_result(ssl.get()); verify != X509_V_OK)
      why = X509_verify_cert_error_string(verify);
    else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      why = errno ? errno_text(errno) : std::string("the connection was closed");
    else
      why = tls_error_text();
    // The first two branches leave the queue alone, so it is emptied here for the next call on
    // this thread.
    ERR_clear_error();
    return std::unexpected(fmt::format("Secure connection to {} failed: {}", host, why));
  }
  return std::unique_ptr<MailStream>(new TlsStream(std::move(tcp), std::move(ctx), std::move(ssl)));
}

// The socket stays with `tcp`, which must outlive the stream and must not be reassigned meanwhile.
std::unique_ptr<MailStream> mail_plain_stream(const MailTcp& tcp) { return std::make_unique<PlainStream>(tcp.fd); }

std::unique_ptr<MailStream> mail_memory_stream(std::string bytes, std::string* written, std::size_t piece) {
  return std::make_unique<MemoryStream>(std::move(bytes), written, piece);
}

MailConnection mail_conn_new(std::unique_ptr<MailStream> stream) {
  MailConnection conn;
  conn.stream = std::move(stream);
  return conn;
}

// The time limit is for all of the bytes together.
MailResult<void> mail_write(MailConnection& conn, std::string_view bytes) {
  return conn.stream->write_all(bytes, io_deadline(conn));
}

// Returns the line with its line feed. At the end of the stream an unfinished last line comes back
// without one, and only the call after that fails with kMailClosed, so callers cannot rely on the
// ending.
MailResult<std::string> mail_line_read(MailConnection& conn) {
  const Deadline deadline = io_deadline(conn);
  std::string line;
  for (;;) {
    auto more = buffer_fill(conn, deadline);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) {
      if (line.empty()) return std::unexpected(std::string(kMailClosed));
      return line;
    }
    const std::string_view rest = std::string_view(conn.buffer).substr(conn.buffer_at);
    const std::size_t lf = rest.find('\n');
    // Takes up to and including the line feed, or everything buffered when there is none; what
    // follows the line feed waits for the next read.
    const std::size_t take = lf == std::string_view::npos ? rest.size() : lf + 1;
    line.append(rest.substr(0, take));
    conn.buffer_at += take;
    if (lf != std::string_view::npos) return line;
    // Checked only while the line is still open. A line whose end is in the buffer is returned
    // first, so it may exceed the limit by up to one buffer.
    if (line.size() > kMailMaxLineBytes) return std::unexpected(std::string(kMailLineTooLong));
  }
}

// Returns exactly `count` bytes or fails; a count of 0 gives an empty string without touching the
// stream. Buffered bytes are used before new ones are read, and one deadline covers them all.
MailResult<std::string> mail_read_exact(MailConnection& conn, std::size_t count) {
  const Deadline deadline = io_deadline(conn);
  std::string out;
  // Reserves 1 MiB at most, so a large announced size takes memory only as bytes really arrive.
  out.reserve(std::min<std::size_t>(count, 1 << 20));
  while (out.size() < count) {
    auto more = buffer_fill(conn, deadline);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::unexpected(std::string(kMailClosed));
    const std::size_t take = std::min(count - out.size(), conn.buffered());
    out.append(conn.buffer, conn.buffer_at, take);
    conn.buffer_at += take;
  }
  return out;
}

// Skips bytes without storing them, buffer by buffer, so even a 64-bit count needs no extra
// memory. The whole skip has one deadline, and a count too large to arrive in time fails.
MailResult<void> mail_read_discard(MailConnection& conn, std::uint64_t count) {
  const Deadline deadline = io_deadline(conn);
  while (count > 0) {
    auto more = buffer_fill(conn, deadline);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::unexpected(std::string(kMailClosed));
    // The minimum is taken in 64 bits before narrowing, so a large count is not cut off where
    // size_t is smaller.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, conn.buffered()));
    conn.buffer_at += take;
    count -= take;
  }
  return {};
}

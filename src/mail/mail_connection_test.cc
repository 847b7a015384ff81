/*
 * Exercises the connection layer over real loopback sockets and over bytes in memory. The socket
 * tests start a one-connection server on its own thread, connect to the port it reports, and then
 * check the error text a refused, non-TLS, stalled or dropped peer produces. The in-memory test
 * feeds small pieces through one connection, so each read starts where the previous one left the
 * stream.
 */
#include "mail/mail_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "support/test_pki.h"

namespace {
// A listener on 127.0.0.1 that accepts one connection, writes `greeting` and keeps it open until the end
// of the test.
struct OneShotServer {
  // Both stay -1 until opened. The accepting thread writes `peer`, so another thread must join it
  // or read the field atomically first.
  int listener = -1, peer = -1;
  std::uint16_t port = 0;
  std::thread thread;
  explicit OneShotServer(std::string greeting) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one and parallel test runs don't
    // collide.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // The greeting is captured by value because the constructor's parameter is gone by the time
    // the thread may use it.
    thread = std::thread([this, greeting] {
      peer = ::accept(listener, nullptr, nullptr);
      if (peer >= 0 && !greeting.empty()) (void)!::write(peer, greeting.data(), greeting.size());
    });
  }
  ~OneShotServer() {
    ::shutdown(listener, SHUT_RDWR);
    // Shutting the listener down first wakes an accept still waiting on Linux; without it this
    // join would hang when no client ever connected.
    thread.join();
    if (peer >= 0) ::close(peer);
    ::close(listener);
  }
};

}  // namespace

// A server that drops a TLS session makes every later write, and the closing notice, fail with an error
// text: never a SIGPIPE, which would end the whole program. Checked in a child process that has the
// signal's default action, as any program that links the mail code may have.
TEST(MailConnection, WritesToADroppedTlsSessionFailWithoutEndingTheProgram) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters because the body starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes tell the outcomes apart: 2 no TCP connection, 3 no handshake, 4 fewer than three
  // failed writes in 50 tries, 0 success. Death by SIGPIPE is no normal exit, so it fails the
  // check too.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        OneShotServer listener("");
        TestPki pki("DNS:localhost,IP:127.0.0.1");
        TrustOnly trust(pki.ca_file);
        auto tcp = mail_tcp_connect("127.0.0.1", listener.port);
        if (!tcp) std::_Exit(2);
        while (std::atomic_ref<int>(listener.peer).load() < 0) std::this_thread::yield();
        std::thread server([&] {
          SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
          SSL_CTX_use_certificate_chain_file(ctx, pki.files.cert_file.c_str());
          SSL_CTX_use_PrivateKey_file(ctx, pki.files.key_file.c_str(), SSL_FILETYPE_PEM);
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, listener.peer);
          (void)SSL_accept(ssl);
          // Lingering for zero seconds makes close send a reset instead of an orderly end, so the
          // client's later writes run into an error.
          linger reset{1, 0};
          ::setsockopt(listener.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::close(listener.peer);
          listener.peer = -1;
          SSL_free(ssl);
          SSL_CTX_free(ctx);
        });
        auto tls = mail_tls_connect("localhost", std::move(*tcp));
        server.join();
        if (!tls) std::_Exit(3);
        MailConnection conn = mail_conn_new(std::move(*tls));
        int failed = 0;
        for (int i = 0; i < 50 && failed < 3; ++i)
          if (!mail_write(conn, "a1 NOOP\r\n")) ++failed;
        conn = MailConnection{};  // the closing notice goes to the dropped connection too
        std::_Exit(failed == 3 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MailConnection, NamesTheServerItCouldNotReach) {
  OneShotServer closed("");
  const std::uint16_t port = closed.port;
  auto tcp = mail_tcp_connect("127.0.0.1", port);
  ASSERT_TRUE(tcp) << tcp.error();
  // Relies on nothing listening on loopback port 1.
  auto refused = mail_tcp_connect("127.0.0.1", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not reach 127.0.0.1:1 (Connection refused)");
}

TEST(MailConnection, RefusesAServerThatDoesNotSpeakTls) {
  OneShotServer plain("* OK IMAP ready without TLS\r\n");
  auto tcp = mail_tcp_connect("127.0.0.1", plain.port);
  ASSERT_TRUE(tcp);
  auto tls = mail_tls_connect("127.0.0.1", std::move(*tcp));
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().starts_with("Secure connection to 127.0.0.1 failed: ")) << tls.error();
}

TEST(MailConnection, GivesUpOnAServerThatStalls) {
  OneShotServer stalled("* OK");  // half a line, then silence
  auto tcp = mail_tcp_connect("127.0.0.1", stalled.port);
  ASSERT_TRUE(tcp);
  // The stream only borrows the socket, so `tcp` must outlive `conn`.
  MailConnection conn = mail_conn_new(mail_plain_stream(*tcp));
  conn.io_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(mail_line_read(conn).error(), kMailStopped);
  // Only four bytes were ever sent, so ten can't arrive, whatever the failed line read left
  // buffered.
  EXPECT_EQ(mail_read_exact(conn, 10).error(), kMailStopped);
}

TEST(MailConnection, ReadsLinesLiteralsAndTheLastLineWithoutLineFeed) {
  // Pieces of three bytes split the lines unevenly: "one", "\r\nt", "wo\n", so the second line
  // starts with a byte read ahead during the first.
  MailConnection conn = mail_conn_new(mail_memory_stream("one\r\ntwo\nabcdefghijklmnopqrstuvwxyztail", nullptr, 3));
  EXPECT_EQ(*mail_line_read(conn), "one\r\n");
  EXPECT_EQ(*mail_line_read(conn), "two\n");
  EXPECT_EQ(*mail_read_exact(conn, 5), "abcde");
  // Five of the 26 letters are already taken; dropping the other 21 leaves exactly "tail".
  EXPECT_TRUE(mail_read_discard(conn, 21));
  EXPECT_EQ(*mail_line_read(conn), "tail");
  EXPECT_EQ(mail_line_read(conn).error(), kMailClosed);
  EXPECT_EQ(mail_read_exact(conn, 1).error(), kMailClosed);

  // There is no line feed, so without the limit this would come back as a valid last line.
  MailConnection endless = mail_conn_new(mail_memory_stream(std::string(kMailMaxLineBytes + 10, 'x'), nullptr, 1 << 16));
  EXPECT_EQ(mail_line_read(endless).error(), kMailLineTooLong);
}

#include "mail/mail_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {
// A listener on 127.0.0.1 that accepts one connection, writes `greeting` and keeps it open until the end
// of the test.
struct OneShotServer {
  int listener = -1, peer = -1;
  std::uint16_t port = 0;
  std::thread thread;
  explicit OneShotServer(std::string greeting) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread = std::thread([this, greeting] {
      peer = ::accept(listener, nullptr, nullptr);
      if (peer >= 0 && !greeting.empty()) (void)!::write(peer, greeting.data(), greeting.size());
    });
  }
  ~OneShotServer() {
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    if (peer >= 0) ::close(peer);
    ::close(listener);
  }
};
}  // namespace

TEST(MailConnection, NamesTheServerItCouldNotReach) {
  OneShotServer closed("");
  const std::uint16_t port = closed.port;
  auto tcp = mail_tcp_connect("127.0.0.1", port);
  ASSERT_TRUE(tcp) << tcp.error();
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
  MailConnection conn = mail_conn_new(mail_plain_stream(*tcp));
  conn.io_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(mail_line_read(conn).error(), kMailStopped);
  EXPECT_EQ(mail_read_exact(conn, 10).error(), kMailStopped);
}

TEST(MailConnection, ReadsLinesLiteralsAndTheLastLineWithoutLineFeed) {
  MailConnection conn = mail_conn_new(mail_memory_stream("one\r\ntwo\nabcdefghijklmnopqrstuvwxyztail", nullptr, 3));
  EXPECT_EQ(*mail_line_read(conn), "one\r\n");
  EXPECT_EQ(*mail_line_read(conn), "two\n");
  EXPECT_EQ(*mail_read_exact(conn, 5), "abcde");
  EXPECT_TRUE(mail_read_discard(conn, 21));
  EXPECT_EQ(*mail_line_read(conn), "tail");
  EXPECT_EQ(mail_line_read(conn).error(), kMailClosed);
  EXPECT_EQ(mail_read_exact(conn, 1).error(), kMailClosed);

  MailConnection endless = mail_conn_new(mail_memory_stream(std::string(kMailMaxLineBytes + 10, 'x'), nullptr, 1 << 16));
  EXPECT_EQ(mail_line_read(endless).error(), kMailLineTooLong);
}

/*
 * Drives the IMAP client against scripted bytes held in memory, and for endless answers against a
 * small server thread on the loopback interface. In the scripted tests all server answers are laid
 * down before the first command, so they also show that bytes read ahead stay available for the
 * next command. What the client sends is collected in a string and compared exactly, tags and
 * quoting included. The flood test needs a real socket, because there the server must keep sending
 * until the client gives up and drops the connection.
 */
#include "mail/imap_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

namespace {
// A session over scripted server bytes; what the client writes lands in `written`.
struct Scripted {
  // The stream in `conn` keeps a pointer to this string. It is declared first so that it exists
  // before the stream and outlives it, and a Scripted must not be copied or moved while that
  // stream is in use.
  std::string written;
  MailConnection conn;
  explicit Scripted(std::string server, std::size_t piece = 4096) : conn(mail_conn_new(mail_memory_stream(std::move(server), &written, piece))) {}
};

// Moves the connection out, so a Scripted serves one session, and it must outlive that session
// because writes still land in its string.
MailResult<ImapSession> session_over(Scripted& s) { return imap_session_start(std::move(s.conn)); }
}  // namespace

TEST(ImapClient, ChecksTheGreetingCaseSensitively) {
  // An empty error text stands for success. An empty greeting is a closed connection, not a wrong
  // protocol.
  const std::pair<std::string, std::string> cases[] = {
      {"* OK ready\r\n", ""},
      {"* PREAUTH welcome\r\n", ""},
      {"* ok ready\r\n", std::string(kImapNotImap)},
      {"220 smtp.example.com ESMTP\r\n", std::string(kImapNotImap)},
      {"", std::string(kMailClosed)},
  };
  for (const auto& [greeting, error] : cases) {
    Scripted s(greeting);
    auto session = session_over(s);
    EXPECT_EQ(session ? std::string() : session.error(), error) << greeting;
  }
}

TEST(ImapClient, TagsCommandsAndCollectsLiterals) {
  Scripted s("* OK hi\r\n"
             "* 1 FETCH (UID 7 BODY[]<0> {11}\r\nhello world)\r\n"
             "p1 OK done\r\n"
             "* 2 EXISTS\r\np2 OK noop\r\n"
             "p3 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n"
             "p4 BAD Command unknown\r\n"
             "p5 NOBAD x\r\n",
             3);  // small reads: literals and lines cross read boundaries
  auto session = session_over(s);
  // The greeting has used no tag, so the first command below goes out as p1.
  ASSERT_TRUE(session);
  auto fetched = imap_command(*session, "UID FETCH 7 (BODY.PEEK[])");
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_EQ(fetched->size(), 1u);
  // The text joins what stood before and after the literal, "{11}" and ")", while the eleven bytes
  // themselves are kept apart.
  EXPECT_EQ((*fetched)[0], (ImapResponse{"* 1 FETCH (UID 7 BODY[]<0> {11})", {"hello world"}}));
  EXPECT_EQ(imap_command(*session, "NOOP")->size(), 1u);
  // Only the sign-in adds a prefix; the plain commands below return the server's text alone.
  EXPECT_EQ(imap_login(*session, "ada", "pw").error(), "Sign-in failed: [AUTHENTICATIONFAILED] Invalid credentials");
  EXPECT_EQ(imap_command(*session, "FOO").error(), "Command unknown");
  EXPECT_EQ(imap_command(*session, "BAR").error(), "x");
  EXPECT_EQ(s.written, "p1 UID FETCH 7 (BODY.PEEK[])\r\np2 NOOP\r\np3 LOGIN \"ada\" \"pw\"\r\np4 FOO\r\np5 BAR\r\n");
  // The write still succeeds in memory; the failure comes from reading the answer.
  EXPECT_EQ(imap_command(*session, "LOGOUT").error(), kMailClosed) << "the server's bytes have run out";
}

TEST(ImapClient, KeepsTheFirstPartOfAHugeLiteralAndReadsOnCorrectly) {
  // Larger than the 1,114,112 bytes kept of a literal. The closing ")" and the tagged line are
  // only found if exactly the remaining 885,888 bytes are dropped.
  const std::string big(2'000'000, 'x');
  Scripted s("* OK\r\n* 1 FETCH (BODY[] {2000000+}\r\n" + big + ")\r\np1 OK\r\n", 65536);
  auto session = session_over(s);
  auto fetched = imap_command(*session, "UID FETCH 1 BODY[]");
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_EQ((*fetched)[0].literals.size(), 1u);
  EXPECT_EQ((*fetched)[0].literals[0].size(), kImapLiteralKeptBytes);
  EXPECT_EQ((*fetched)[0].text, "* 1 FETCH (BODY[] {2000000+})");
}

TEST(ImapClient, FailsCleanlyOnConnectionsThatEndInsideALiteral) {
  // Only 5 of the 50 announced bytes arrive, and a partial literal must not be returned as a
  // complete one.
  Scripted s("* OK\r\n* 1 FETCH (BODY[] {50}\r\nshort");
  auto session = session_over(s);
  EXPECT_EQ(imap_command(*session, "UID FETCH 1 BODY[]").error(), kMailClosed);
}

TEST(ImapClient, RefusesControlCharactersBeforeSendingAndQuotesTheRest) {
  // The explicit length keeps the zero byte inside the view; without it the text would end after
  // "a".
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\0b", 3), std::string_view("a\u0085b"), std::string_view("a\x7f")}) {
    Scripted s("* OK\r\n");
    auto session = session_over(s);
    EXPECT_EQ(imap_login(*session, "ada", bad).error(), kImapBadCredentials);
    EXPECT_EQ(imap_login(*session, bad, "pw").error(), kImapBadCredentials);
    EXPECT_EQ(s.written, "") << "nothing is sent";
  }
  // The untagged line before the tagged OK is collected and then ignored by the sign-in.
  Scripted s("* OK\r\n* CAPABILITY IMAP4rev1\r\np1 OK signed in\r\n");
  auto session = session_over(s);
  EXPECT_TRUE(imap_login(*session, "a\"d\\a", "p w"));
  // The quote and the backslash are each escaped with a backslash, while the blank in the password
  // needs only the surrounding quotes.
  EXPECT_EQ(s.written, "p1 LOGIN \"a\\\"d\\\\a\" \"p w\"\r\n");
}

TEST(ImapClient, SelectsTheInboxWithOrWithoutUidNext) {
  struct Case {
    std::string server;
    std::pair<std::uint64_t, std::uint64_t> want;
  };
  // The last three cases have no UIDNEXT, so a second command, p2, searches for the UIDs. No UIDs
  // give 1, the UIDs 3, 9 and 4 give 10, and a missing UIDVALIDITY gives 0.
  const Case cases[] = {
      {"* OK [UIDVALIDITY 42] ok\r\n* OK [UIDNEXT 4392] Predicted\r\np1 OK\r\n", {42, 4392}},
      {"* OK [UIDVALIDITY 5] ok\r\np1 OK\r\np2 OK\r\n", {5, 1}},
      {"* OK [UIDVALIDITY 5] ok\r\np1 OK\r\n* SEARCH 3 9 4\r\np2 OK\r\n", {5, 10}},
      {"p1 OK\r\n* SEARCH\r\np2 OK\r\n", {0, 1}},
  };
  for (const Case& c : cases) {
    Scripted s("* OK\r\n" + c.server);
    auto session = session_over(s);
    auto selected = imap_inbox_select(*session);
    ASSERT_TRUE(selected) << c.server << selected.error();
    EXPECT_EQ(*selected, c.want) << c.server;
  }
}

TEST(ImapClient, ReadsResponseCodesSearchAnswersAndLiteralSizes) {
  EXPECT_EQ(imap_response_code_parse("* OK [UIDNEXT 4392] Predicted next UID", "UIDNEXT"), 4392u);
  EXPECT_EQ(imap_response_code_parse("* OK [UIDNEXT x]", "UIDNEXT"), std::nullopt);
  // Too large for 64 bits, so there is no value at all.
  EXPECT_EQ(imap_response_code_parse("* OK [UIDNEXT 99999999999999999999]", "UIDNEXT"), std::nullopt);
  EXPECT_EQ(imap_response_code_parse("* OK [UIDNEXTX 4]", "UIDNEXT"), std::nullopt);

  const std::vector<ImapResponse> search{{"* SEARCH 5 x 6 +7 -8 5", {}}, {"* 3 EXISTS", {}}, {"* SEARCH", {}}};
  // "x" and "-8" are skipped, "+7" counts as 7, and the repeated 5 stays.
  EXPECT_EQ(imap_search_parse(search), (std::vector<std::uint64_t>{5, 6, 7, 5}));

  // Plus signs are dropped after the number, and one before it is accepted; a blank inside, an
  // empty pair of braces, a bad UTF-8 byte and an overflow all give no size.
  const std::pair<std::string, std::optional<std::uint64_t>> sizes[] = {
      {"* 1 FETCH (BODY[] {11}\r\n", 11}, {"{+3}\r\n", 3}, {"{12++}\r\n", 12}, {"{1 2}\r\n", std::nullopt},
      {"{}\r\n", std::nullopt},           {"no brace\r\n", std::nullopt},    {"\xff{5}\r\n", std::nullopt},
      {"{99999999999999999999}", std::nullopt},
  };
  for (const auto& [line, want] : sizes) EXPECT_EQ(imap_literal_size(line), want) << line;
}

namespace {
// An IMAP server on 127.0.0.1 that greets, reads one command and then sends the pieces `flood` makes, one
// after the other, until it has sent `pieces` of them or the client has gone.
class FloodingServer {
 public:
  // Binds to port 0 so that the system picks a free port, then asks which one it was. If any step
  // fails, the port stays 0 and no thread starts, which the test checks before it connects.
  FloodingServer(std::function<std::string(std::size_t)> flood, std::size_t pieces) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready; the thread uses the object through `this`, so the
    // destructor has to join it.
    thread_ = std::thread([this, flood = std::move(flood), pieces] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
          // Without MSG_NOSIGNAL, sending to a client that has gone would end the test program by
          // SIGPIPE instead of failing here.
          const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      };
      char c = 0;
      // Reads up to the end of the first command. If the client leaves earlier, `c` is not a line
      // feed and the flood below does not start.
      if (send_all("* OK flood\r\n"))
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
        }
      for (std::size_t i = 0; i < pieces && c == '\n'; ++i)
        if (!send_all(flood(i))) break;
      ::close(fd);
    });
  }
  // The shutdown wakes a thread still waiting in accept, so that the join can return.
  ~FloodingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the listener is closed, so the thread never uses a descriptor number that has
    // been given away again. A client that stays connected without reading could block the thread
    // in send, so it has to be dropped first.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};
}  // namespace

// A server may answer one command with as many responses, lines and literals as it likes: the client
// keeps no more than its budget, fails with a clear error and leaves the connection to be dropped. The
// budget here is smaller than the real one so that the floods stay small.
TEST(ImapClient, StopsAnAnswerThatGrowsWithoutEnd) {
  const ImapAnswerBudget budget{.max_bytes = 4 * 1024 * 1024, .max_parts = 2000};
  const std::string mib(1 << 20, 'x');
  const auto repeat = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string name;
    std::function<std::string(std::size_t)> flood;
    std::size_t pieces;
    std::string_view error;
  };
  // Here 4 + 8 = 12 pieces of 1 MiB, well above the byte limit, so the client has to stop before
  // the server runs out.
  const std::size_t enough = budget.max_bytes / mib.size() + 8;
  // With 1 MiB literals the fourth is refused, because the response text counts too. Of each 2 MiB
  // literal 1,114,112 bytes count, so again the fourth passes 4 MiB. Short responses count one
  // part per line, 2800 in 28 pieces; a line with an empty literal counts two. The endless line
  // fails on the connection's own line limit before the budget sees it.
  const Case cases[] = {
      {"one literal per response",
       [&](std::size_t i) { return fmt::format("* {} FETCH (BODY[] {{{}}}\r\n{})\r\n", i + 1, mib.size(), mib); }, enough,
       kImapAnswerTooLarge},
      {"literals continuing one response",
       [&](std::size_t i) {
         // Each later piece first fills the literal announced before it and then announces the
         // next, so the response never completes.
         return i == 0 ? fmt::format("* 1 FETCH (A {{{}}}\r\n", mib.size()) : fmt::format("{} B {{{}}}\r\n", mib, mib.size());
       },
       enough, kImapAnswerTooLarge},
      {"huge literals, each read and dropped past what is kept",
       [&](std::size_t i) { return i == 0 ? "* 1 FETCH (A {2097152}\r\n" : mib + (i % 2 == 0 ? " B {2097152}\r\n" : ""); },
       3 * enough, kImapAnswerTooLarge},
      {"long lines without literals", [&](std::size_t) { return "* OK " + mib + "\r\n"; }, enough, kImapAnswerTooLarge},
      {"many short responses", [&](std::size_t) { return repeat("* 1 EXISTS\r\n", 100); }, budget.max_parts / 100 + 8,
       kImapAnswerTooLarge},
      {"empty literals continuing one response",
       [&](std::size_t i) { return (i == 0 ? "* 1 FETCH {0}\r\n" : "") + repeat("x {0}\r\n", 100); },
       budget.max_parts / 200 + 8, kImapAnswerTooLarge},
      {"one line that never ends", [&](std::size_t) { return mib; }, kMailMaxLineBytes / mib.size() + 8, kMailLineTooLong},
  };
  for (const Case& c : cases) {
    // Declared before the client's socket, so on an early return the socket closes first and the
    // server thread can end.
    FloodingServer server(c.flood, c.pieces);
    ASSERT_NE(server.port(), 0);
    auto tcp = mail_tcp_connect("127.0.0.1", server.port());
    ASSERT_TRUE(tcp) << tcp.error();
    {
      // The plain stream only borrows the descriptor, so the session ends with this block, before
      // the socket is closed.
      auto session = imap_session_start(mail_conn_new(mail_plain_stream(*tcp)));
      ASSERT_TRUE(session) << session.error();
      // Set after the greeting, since a new session starts with the full limits; a command resets
      // only the counts, not the limits.
      session->budget = budget;
      auto answer = imap_command(*session, "UID FETCH 1:* (BODY.PEEK[])");
      // The placeholder text makes an unexpected success differ from each expected error.
      EXPECT_EQ(answer ? std::string("an answer") : answer.error(), c.error) << c.name;
      // A part that would pass a limit is refused before it is counted, so the counts stay within
      // the limits even after the failure.
      EXPECT_LE(session->budget.bytes, budget.max_bytes) << c.name;
      EXPECT_LE(session->budget.parts, budget.max_parts) << c.name;
    }
    tcp = MailTcp();  // the connection is dropped; the server's next send fails and it ends
  }
}

/*
 * Opens a signed-in SMTP session over TLS and checks the account settings such a session needs.
 * smtp_session_open connects, starts TLS at once or after STARTTLS depending on the port, then
 * sends EHLO and the sign-in. Each command goes through smtp_command, which writes one line and
 * takes one reply from smtp_reply_read, so commands and replies stay in step. Failures travel back
 * as message text in MailResult, and the first one ends the session setup. The validation
 * functions at the end use no network.
 */
#include "mail/smtp_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "mail/mail_text.h"
#include "platform/random.h"
#include "platform/text.h"

namespace {
// Besides being the default, this port decides in smtp_session_open that TLS comes before any SMTP
// traffic.
constexpr std::uint16_t kSmtpsPort = 465;
constexpr std::uint16_t kImapsPort = 993;
constexpr std::size_t kAddressMaxBytes = 254;
constexpr std::size_t kHostMaxBytes = 253;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names a command in error messages by its first word only, because the arguments of AUTH carry
// the encoded password. Without a blank, as in "STARTTLS", the whole command is the word.
std::string command_label(std::string_view command) {
  const std::size_t end = command.find_first_of(" \t");
  const std::string_view word = command.substr(0, end);
  return word == "AUTH" ? std::string("Sign-in") : std::string(word);
}

// The server speaks first, so this must run before the first command; otherwise EHLO would be
// matched with the greeting and each later reply would be one behind.
MailResult<void> greeting_check(MailConnection& conn) {
  auto greeting = smtp_reply_read(conn);
  if (!greeting) return std::unexpected(std::move(greeting).error());
  if (greeting->code != 220)
    return std::unexpected(fmt::format("The mail server refused the connection ({})", greeting->code));
  return {};
}

// Until TLS: greeting, EHLO, STARTTLS, and nothing more may have been sent by the server.
MailResult<void> starttls_prepare(const MailTcp& tcp) {
  MailConnection plain = mail_conn_new(mail_plain_stream(tcp));
  if (auto greeted = greeting_check(plain); !greeted) return greeted;
  // The list of extensions in the reply is not looked at; a server without STARTTLS shows itself
  // by refusing the next command.
  if (auto ehlo = smtp_command(plain, kSmtpEhlo, {250}); !ehlo) return std::unexpected(std::move(ehlo).error());
  if (auto start = smtp_command(plain, "STARTTLS", {220}); !start) return std::unexpected(std::move(start).error());
  // Bytes already buffered here came unencrypted, ahead of the TLS handshake. They must not count
  // as part of the protected session, so the connection is given up.
  if (plain.buffered() > 0) return std::unexpected(std::string(kSmtpUnexpectedData));
  return {};
}
}  // namespace

// Joins the lines of one reply: "250-a", "250-b", "250 c" give code 250 and the text "a b c". A
// hyphen after the code announces another line; a blank, or nothing, ends the reply.
MailResult<SmtpReply> smtp_reply_read(MailConnection& conn) {
  std::string text;
  for (;;) {
    auto raw = mail_line_read(conn);
    if (!raw) return std::unexpected(std::move(raw).error());
    const std::string decoded = utf8_lossy(*raw);
    const std::string_view line = mail_trim_end(decoded);
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]))
      return std::unexpected(std::string(kSmtpNotSmtp));
    const std::string_view part = line.size() > 4 ? line.substr(4) : std::string_view();
    // The limit covers the whole reply, and the added blank counts too, so even empty continuation
    // lines cannot go on forever. As the text never grows past the limit, the subtraction cannot
    // wrap.
    if (part.size() + 1 > kSmtpReplyMaxBytes - text.size()) return std::unexpected(std::string(kSmtpReplyTooLarge));
    text.append(part);
    text.push_back(' ');
    if (line.size() < 4 || line[3] != '-') {
      const auto code = static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
      return SmtpReply{code, std::string(trim(text))};
    }
  }
}

// The command must not contain a line break: it would reach the server as two commands while only
// one reply is read. A code outside the accepted list becomes an error that quotes the server's
// text.
MailResult<SmtpReply> smtp_command(MailConnection& conn, std::string_view command,
                                   std::initializer_list<std::uint16_t> ok) {
  if (auto sent = mail_write(conn, fmt::format("{}\r\n", command)); !sent) return std::unexpected(std::move(sent).error());
  auto reply = smtp_reply_read(conn);
  if (!reply) return reply;
  if (std::find(ok.begin(), ok.end(), reply->code) != ok.end()) return reply;
  return std::unexpected(fmt::format("{} failed ({} {})", command_label(command), reply->code, reply->text));
}

// Name "a" and password "b" give the four bytes NUL, a, NUL, b before encoding. Nothing stands
// before the first NUL, which leaves the identity to act as up to the server. The NULs are pushed
// singly because a "\0" literal would append as an empty string.
std::string smtp_auth_plain_payload(std::string_view name, std::string_view password) {
  std::string plain;
  plain.push_back('\0');
  plain.append(name);
  plain.push_back('\0');
  plain.append(password);
  return base64_encode(as_bytes(plain));
}

MailResult<MailConnection> smtp_session_open(const EmailServerConfig& server, std::string_view password) {
  auto tcp = mail_tcp_connect(server.smtp_host, server.smtp_port);
  if (!tcp) return std::unexpected(std::move(tcp).error());
  const bool tls_first = server.smtp_port == kSmtpsPort;
  if (!tls_first) {
    // A failure here ends the attempt, so the password is never sent over the unencrypted
    // connection.
    if (auto prepared = starttls_prepare(*tcp); !prepared) return std::unexpected(std::move(prepared).error());
  }
  auto tls = mail_tls_connect(server.smtp_host, std::move(*tcp));
  if (!tls) return std::unexpected(std::move(tls).error());
  MailConnection conn = mail_conn_new(std::move(*tls));
  // After STARTTLS the greeting has already been read in plain text and the server sends no second
  // one; waiting for it would stall.
  if (tls_first) {
    if (auto greeted = greeting_check(conn); !greeted) return std::unexpected(std::move(greeted).error());
  }
  // STARTTLS puts the SMTP session back to its start, so EHLO is needed again even though
  // starttls_prepare sent one.
  if (auto ehlo = smtp_command(conn, kSmtpEhlo, {250}); !ehlo) return std::unexpected(std::move(ehlo).error());
  const std::string auth =
      fmt::format("AUTH PLAIN {}", smtp_auth_plain_payload(server.username.empty() ? server.address : server.username, password));
  if (auto signed_in = smtp_command(conn, auth, {235}); !signed_in) return std::unexpected(std::move(signed_in).error());
  return conn;
}

// Allows ASCII letters, digits, hyphens and dots, which also keeps blanks and line breaks out.
bool host_name_valid(std::string_view text) {
  if (text.empty() || text.size() > kHostMaxBytes) return false;
  if (text.front() == '.' || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.';
  });
}

bool email_address_valid(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = text.substr(at + 1);
  // The domain needs a dot, so "me@localhost" is refused although "localhost" passes as a host
  // name.
  if (!host_name_valid(domain) || domain.find('.') == std::string_view::npos) return false;
  if (text.size() > kAddressMaxBytes) return false;
  for (std::size_t i = 0; i < text.size();) {
    // utf8_next moves i past the character it reads, which is why the loop has no step of its own.
    const char32_t cp = utf8_next(text, i);
    if (is_unicode_space(cp) || mail_control_char(cp)) return false;
    if (cp == '"' || cp == ',' || cp == ';' || cp == '<' || cp == '>') return false;
  }
  return true;
}

// Works on its own copy and cleans it before checking, so the returned settings are exactly the
// ones checked. Port 0 means not set. The sign-in name keeps its letter case and may stay empty,
// in which case smtp_session_open signs in with the address.
MailResult<EmailServerConfig> email_account_validate(EmailServerConfig server) {
  server.address = to_lower_ascii(trim(server.address));
  server.username = std::string(trim(server.username));
  server.imap_host = to_lower_ascii(trim(server.imap_host));
  server.smtp_host = to_lower_ascii(trim(server.smtp_host));
  if (server.imap_port == 0) server.imap_port = kImapsPort;
  if (server.smtp_port == 0) server.smtp_port = kSmtpsPort;
  if (!email_address_valid(server.address)) return std::unexpected("Enter the email address the agent will use");
  if (!host_name_valid(server.imap_host) || !host_name_valid(server.smtp_host))
    return std::unexpected("Enter the mail server names (for example imap.gmail.com)");
  if (mail_has_control(server.username)) return std::unexpected("Invalid sign-in name");
  return server;
}

// App passwords are often shown in groups: "abcd efgh ijkl mnop" becomes the 16 letters without
// blanks. A password that does not come down to 16 lowercase letters keeps its inner blanks, which
// may belong to it, and is only trimmed at the ends.
std::string email_password_normalize(std::string_view password) {
  std::string compact;
  for (std::size_t i = 0; i < password.size();) {
    const std::size_t start = i;
    if (!is_unicode_space(utf8_next(password, i))) compact.append(password.substr(start, i - start));
  }
  const bool app_password =
      compact.size() == 16 && std::all_of(compact.begin(), compact.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return app_password ? compact : std::string(trim(password));
}

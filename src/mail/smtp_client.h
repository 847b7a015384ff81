// The SMTP client of the e-mail features (reading replies, sending commands, opening a signed-in session
// over TLS, either from the first byte on port 465 or after STARTTLS on any other port), and the checks
// of the mailbox settings that the account set-up, the e-mail bot and the reply share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mail/mail_connection.h"
#include "storage/app_config.h"

inline constexpr std::string_view kSmtpNotSmtp = "The server did not answer like an SMTP server";
inline constexpr std::string_view kSmtpUnexpectedData = "Unexpected data from the mail server";
inline constexpr std::string_view kSmtpEhlo = "EHLO kestrova-agent";
inline constexpr std::string_view kSmtpReplyTooLarge = "The mail server sent too much in answer to one command";
// The text one reply may join from its lines: real replies, capability lists included, are a few KiB.
inline constexpr std::size_t kSmtpReplyMaxBytes = 1024 * 1024;

struct SmtpReply {
  std::uint16_t code = 0;
  std::string text;
  bool operator==(const SmtpReply&) const = default;
};

// One reply, multi-line replies joined: the last line's code, the texts joined by blanks and trimmed.
[[nodiscard]] MailResult<SmtpReply> smtp_reply_read(MailConnection& conn);
// Writes the command and reads its reply; a code outside `ok` fails with "{} failed ({} {})", the label
// being the command's first word ("Sign-in" for AUTH, so no credential is ever shown).
[[nodiscard]] MailResult<SmtpReply> smtp_command(MailConnection& conn, std::string_view command,
                                                 std::initializer_list<std::uint16_t> ok);
// Connects, secures (TLS at once on port 465, else STARTTLS, never plain), greets and signs in with
// AUTH PLAIN.
[[nodiscard]] MailResult<MailConnection> smtp_session_open(const EmailServerConfig& server, std::string_view password);
// "AUTH PLAIN" payload: NUL, name, NUL, password, in standard padded Base64.
std::string smtp_auth_plain_payload(std::string_view name, std::string_view password);

bool email_address_valid(std::string_view text);
bool host_name_valid(std::string_view text);
// The settings normalised (trimmed, host names and address lowercased, ports 0 made 993 and 465), or the
// first check's sentence for the user.
[[nodiscard]] MailResult<EmailServerConfig> email_account_validate(EmailServerConfig server);
// A pasted password: without any white space when it then is 16 lower-case letters (an application
// password shown in groups), else trimmed. Empty or over 512 bytes is refused by the caller.
std::string email_password_normalize(std::string_view password);

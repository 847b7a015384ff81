// The reply mail the agent sends to a person who wrote to its mailbox: one plain-text UTF-8 mail with a
// Base64 body, threaded under that person's latest accepted mail, marked as an automatic reply, and sent
// through the mailbox's SMTP server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mail/mail_connection.h"
#include "platform/locked.h"
#include "storage/app_config.h"

inline constexpr std::string_view kInvalidEmailAddress = "Invalid email address";

// What threads a reply under a sender's latest accepted mail.
struct EmailThreadRef {
  std::string subject;
  std::string message_id;
  std::string references;
  bool operator==(const EmailThreadRef&) const = default;
};

// Sender address (trimmed, ASCII-lowercased) to the thread of their latest accepted mail. Written by the
// screening of incoming mail, read by the reply; lives until the process ends.
Locked<std::map<std::string, EmailThreadRef>>& email_reply_threads();

// The text without characters below U+0020 and without U+007F to U+009F.
std::string header_value_clean(std::string_view text);
// The message with dot-stuffing, a final CR LF, and the ending ".\r\n".
std::string smtp_data_frame(std::string_view message);
// The subject of the reply: "Re: {}" of the thread's subject without reply markers, else "Corvane".
std::string email_reply_subject(const std::optional<EmailThreadRef>& thread);
// "Date" in the RFC 2822 form, for a time in seconds since 1970 shown in the local time zone.
std::string mail_date_format(std::int64_t unix_seconds);

struct EmailReplyDraft {
  std::string from_address;  // the mailbox's own address
  std::string recipient;     // already checked
  std::string text;
  std::optional<EmailThreadRef> thread;
  std::string message_id;  // "<{uuid}@kestrova-agent>"
  std::string date;
};
// The whole mail: header lines, an empty line, the Base64 body in lines of 76 characters.
std::string email_reply_compose(const EmailReplyDraft& draft);

// Sends a composed mail: the SMTP session, MAIL FROM (the mailbox's address, which must be a valid
// address), RCPT TO, DATA, the framed message, QUIT.
[[nodiscard]] MailResult<void> email_reply_deliver(const EmailServerConfig& server, std::string_view password,
                                                   std::string_view recipient, std::string_view message);

/*
 * Writes the reply mail of a conversation and hands it to the SMTP server. email_reply_compose
 * turns a draft into a complete message, with cleaned header values and a base64 body;
 * email_reply_deliver frames a message for the DATA command and goes through the SMTP dialogue
 * step by step. The thread table is shared by the whole process behind its lock, but composing
 * does not consult it: the thread has to be in the draft.
 */
#include "mail/email_reply.h"

#include <ctime>

#include <fmt/format.h>

#include "mail/mail_screening.h"
#include "mail/mail_text.h"
#include "mail/smtp_client.h"
#include "platform/random.h"
#include "platform/text.h"

namespace {
// The MIME limit for a base64 line. Being a multiple of four, it never splits a group of four
// characters.
constexpr std::size_t kBodyLineChars = 76;
constexpr std::string_view kDefaultSubject = "Corvane";

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool pure_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Gives every LF a CR: "a\nb" becomes "a\r\nb". A CR without an LF stays as it is.
std::string body_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.append("\r\n");
    else out.push_back(c);
  }
  // A CR LF that was already there became CR CR LF: make it single again.
  for (std::size_t at = out.find("\r\r\n"); at != std::string::npos; at = out.find("\r\r\n", at)) out.erase(at, 1);
  return out;
}
}  // namespace

// Created on first use and kept until the process ends, so the reference stays valid for callers.
Locked<std::map<std::string, EmailThreadRef>>& email_reply_threads() {
  static Locked<std::map<std::string, EmailThreadRef>> threads;
  return threads;
}

// A header field ends at its line break, so a control character inside a value could begin a new
// field. The other characters are copied byte for byte.
std::string header_value_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop has no increment of its own: utf8_next moves `i` past one character, and start to i
  // are its bytes.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (mail_control_char(utf8_next(text, i))) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// A line holding only "." ends the DATA phase, so a line that begins with a dot gets a second one,
// which the receiver removes. "a\r\n.b" becomes "a\r\n..b\r\n.\r\n".
std::string smtp_data_frame(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 5);
  std::size_t start = 0;
  while (start < message.size()) {
    const std::size_t end = message.find("\r\n", start);
    const std::size_t stop = end == std::string_view::npos ? message.size() : end + 2;
    if (message[start] == '.') out.push_back('.');
    out.append(message.substr(start, stop - start));
    start = stop;
  }
  // The closing dot counts only on a line of its own, so a last line without a line end gets one
  // first.
  if (!out.ends_with("\r\n")) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

std::string email_reply_subject(const std::optional<EmailThreadRef>& thread) {
  if (!thread) return std::string(kDefaultSubject);
  std::string subject = fmt::format("Re: {}", subject_reply_prefix_strip(thread->subject));
  // A subject that was empty, or nothing but a prefix, leaves a bare "Re:"; it becomes "Re:
  // Corvane".
  if (trim(subject) == "Re:") subject = fmt::format("Re: {}", kDefaultSubject);
  return subject;
}

std::string mail_date_format(std::int64_t unix_seconds) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t at = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  ::localtime_r(&at, &local);
  // tm_gmtoff counts seconds east of UTC. The sign is split off before dividing: -19800 seconds
  // are -330 minutes, shown as "-0530".
  const long offset_minutes = local.tm_gmtoff / 60;
  const long shown = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[local.tm_wday % 7], local.tm_mday,
                     kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                     offset_minutes < 0 ? '-' : '+', shown / 60, shown % 60);
}

std::string email_reply_compose(const EmailReplyDraft& draft) {
  std::string mail;
  const auto line = [&](std::string_view text) {
    mail.append(text);
    mail.append("\r\n");
  };
  line(fmt::format("From: Corvane <{}>", header_value_clean(draft.from_address)));
  line(fmt::format("To: <{}>", header_value_clean(draft.recipient)));
  const std::string subject = header_value_clean(email_reply_subject(draft.thread));
  // Header text has to be ASCII, so a subject with other characters goes in as a base64 encoded
  // word.
  line(pure_ascii(subject) ? fmt::format("Subject: {}", subject)
                           : fmt::format("Subject: =?UTF-8?B?{}?=", base64_encode(as_bytes(subject))));
  line(fmt::format("Date: {}", draft.date));
  line(fmt::format("Message-ID: {}", header_value_clean(draft.message_id)));
  // Without the id of the mail being answered there is nothing to refer to, and both threading
  // headers are left out.
  if (draft.thread && !draft.thread->message_id.empty()) {
    const EmailThreadRef& thread = *draft.thread;
    line(fmt::format("In-Reply-To: {}", header_value_clean(thread.message_id)));
    // The chain grows by the answered mail: references "<a> <b>" and id "<c>" give "<a> <b> <c>".
    const std::string references =
        thread.references.empty() ? thread.message_id : fmt::format("{} {}", thread.references, thread.message_id);
    line(fmt::format("References: {}", header_value_clean(references)));
  }
  // These two headers ask other automatic mailers not to answer, which could otherwise set two
  // programs replying to each other without end.
  line("Auto-Submitted: auto-replied");
  line("X-Auto-Response-Suppress: All");
  line("MIME-Version: 1.0");
  line("Content-Type: text/plain; charset=utf-8");
  line("Content-Transfer-Encoding: base64");
  // The empty line ends the headers; everything after it is body.
  line("");
  // Line ends are settled before encoding, since base64 hides them from every later step.
  const std::string encoded = base64_encode(as_bytes(body_line_ends(draft.text)));
  for (std::size_t at = 0; at < encoded.size(); at += kBodyLineChars) line(std::string_view(encoded).substr(at, kBodyLineChars));
  return mail;
}

MailResult<void> email_reply_deliver(const EmailServerConfig& server, std::string_view password,
                                     std::string_view recipient, std::string_view message) {
  // The configured address goes into the envelope as it stands: a line break or an angle bracket in it
  // would end the command early and let the rest speak to the server.
  if (!email_address_valid(server.address)) return std::unexpected(std::string(kInvalidEmailAddress));
  auto conn = smtp_session_open(server, password);
  if (!conn) return std::unexpected(std::move(conn).error());
  if (auto from = smtp_command(*conn, fmt::format("MAIL FROM:<{}>", server.address), {250}); !from)
    return std::unexpected(std::move(from).error());
  // 251 is a success too: the server takes the mail and forwards it.
  if (auto to = smtp_command(*conn, fmt::format("RCPT TO:<{}>", recipient), {250, 251}); !to)
    return std::unexpected(std::move(to).error());
  // The message may be sent only after the server's 354.
  if (auto data = smtp_command(*conn, "DATA", {354}); !data) return std::unexpected(std::move(data).error());
  if (auto written = mail_write(*conn, smtp_data_frame(message)); !written) return written;
  // The server's verdict on the message comes after the closing dot; only 250 means that it was
  // accepted.
  auto accepted = smtp_reply_read(*conn);
  if (!accepted) return std::unexpected(std::move(accepted).error());
  if (accepted->code != 250) return std::unexpected(fmt::format("Sending failed ({} {})", accepted->code, accepted->text));
  (void)smtp_command(*conn, "QUIT", {221});
  // The 250 has already settled the delivery, so the answer to QUIT cannot turn it into a failure.
  return {};
}

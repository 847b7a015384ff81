// The IMAP client of the e-mail features: a session over TLS from the first byte, the greeting check,
// sign-in, tagged commands whose untagged responses are collected with their literals, SELECT INBOX, and
// the readers of response codes and SEARCH answers.
//
// A session belongs to one task. After a failed operation its state cannot be relied on: callers drop it
// and open a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/mail_connection.h"
#include "storage/app_config.h"

inline constexpr std::size_t kImapLiteralKeptBytes = 1'114'112;
inline constexpr std::string_view kImapNotImap = "The server did not answer like an IMAP server";
inline constexpr std::string_view kImapBadCredentials = "Invalid sign-in name or password";

struct ImapSession {
  MailConnection conn;
  std::uint32_t tag_counter = 0;
};

// One untagged response: its lines joined without their line ends, and the literals it carried.
struct ImapResponse {
  std::string text;
  std::vector<std::string> literals;
  bool operator==(const ImapResponse&) const = default;
};

// The sign-in name of a mailbox: `username` when it is not empty, else `address`.
std::string_view mail_sign_in_name(const EmailServerConfig& server);

// Connects to imapHost:imapPort over TLS and checks that the greeting begins with "* OK" or "* PREAUTH".
[[nodiscard]] MailResult<ImapSession> imap_greeting_read(const EmailServerConfig& server);
// Checks an already connected session's greeting (the step after connecting; a seam for tests).
[[nodiscard]] MailResult<ImapSession> imap_session_start(MailConnection conn);
// LOGIN with both values quoted; control characters are refused before anything is sent.
[[nodiscard]] MailResult<void> imap_login(ImapSession& session, std::string_view name, std::string_view password);
// Sends "p{n} {command}" and collects the untagged responses up to the tagged OK; a tagged NO or BAD
// fails with its text.
[[nodiscard]] MailResult<std::vector<ImapResponse>> imap_command(ImapSession& session, std::string_view command);
// Reads the responses of the command tagged `tag` (the reading half of imap_command).
[[nodiscard]] MailResult<std::vector<ImapResponse>> imap_responses_read(MailConnection& conn, std::string_view tag);
// SELECT INBOX: (UIDVALIDITY, next UID), the latter from UIDNEXT or else one more than the highest UID.
[[nodiscard]] MailResult<std::pair<std::uint64_t, std::uint64_t>> imap_inbox_select(ImapSession& session);

// The size a line announces as a literal at its end ("{N}" or "{N+}"), or none.
std::optional<std::uint64_t> imap_literal_size(std::string_view line);
// The number of "[NAME " in the text, or none.
std::optional<std::uint64_t> imap_response_code_parse(std::string_view text, std::string_view name);
// The UIDs of every "* SEARCH" response, in order, repeats kept.
std::vector<std::uint64_t> imap_search_parse(const std::vector<ImapResponse>& responses);

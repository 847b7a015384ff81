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
inline constexpr std::string_view kImapAnswerTooLarge = "The mail server sent too much in answer to one command";

// What the answer to one command may hold before the client gives up on the server: far above what a
// real mailbox sends to the commands of the e-mail features (a fetched message is a little over 1 MiB, a
// SELECT a dozen lines), it stops a server that floods one command with responses or literals.
inline constexpr std::size_t kImapAnswerMaxBytes = 64 * 1024 * 1024;  // response text and kept literals
inline constexpr std::size_t kImapAnswerMaxParts = 200'000;           // response lines and literals

// How much the answer under way holds, against its limits (a test seam; the constants above).
struct ImapAnswerBudget {
  std::size_t max_bytes = kImapAnswerMaxBytes;
  std::size_t max_parts = kImapAnswerMaxParts;
  std::size_t bytes = 0;
  std::size_t parts = 0;
};

struct ImapSession {
  MailConnection conn;
  std::uint32_t tag_counter = 0;
  ImapAnswerBudget budget;  // of the last command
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
// fails with its text, an answer beyond the session's budget with kImapAnswerTooLarge.
[[nodiscard]] MailResult<std::vector<ImapResponse>> imap_command(ImapSession& session, std::string_view command);
// Reads the responses of the command tagged `tag` (the reading half of imap_command); `budget` starts
// empty and counts what they hold.
[[nodiscard]] MailResult<std::vector<ImapResponse>> imap_responses_read(MailConnection& conn, std::string_view tag,
                                                                        ImapAnswerBudget& budget);
// SELECT INBOX: (UIDVALIDITY, next UID), the latter from UIDNEXT or else one more than the highest UID.
[[nodiscard]] MailResult<std::pair<std::uint64_t, std::uint64_t>> imap_inbox_select(ImapSession& session);

// The size a line announces as a literal at its end ("{N}" or "{N+}"), or none.
std::optional<std::uint64_t> imap_literal_size(std::string_view line);
// The number of "[NAME " in the text, or none.
std::optional<std::uint64_t> imap_response_code_parse(std::string_view text, std::string_view name);
// The UIDs of every "* SEARCH" response, in order, repeats kept.
std::vector<std::uint64_t> imap_search_parse(const std::vector<ImapResponse>& responses);

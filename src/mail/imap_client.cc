/*
 * Speaks the client side of IMAP over a mail connection: it checks the greeting, signs in, sends
 * tagged commands and picks numbers out of the answers. Each command goes out under a fresh tag,
 * and the reader then gathers untagged responses with their literals until the line with that tag
 * decides between success and failure. The greeting must be read before the first command, and one
 * answer must be read to its end before the next command is sent. The session carries the
 * connection, the tag counter and the answer budget from call to call.
 */
#include "mail/imap_client.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "mail/mail_text.h"
#include "platform/text.h"

namespace {
// Strips every trailing CR and LF, not just one pair; the result points into the argument and
// lives no longer than it.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// An unsigned decimal number with an optional leading "+", as the protocol's numbers are read.
std::optional<std::uint64_t> unsigned_parse(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed here: "+7" reads as 7, "++7" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses text with a number only at its start, such as "1 2"; a number beyond 64
  // bits fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The failing text of a tagged answer: the rest after the tag without leading "NO", then "BAD", trimmed.
std::string tagged_failure(std::string_view rest) {
  while (rest.starts_with("NO")) rest.remove_prefix(2);
  while (rest.starts_with("BAD")) rest.remove_prefix(3);
  // "NOBAD x" gives "x", but a blank stops the stripping, so "NO BAD x" gives "BAD x".
  return std::string(trim(rest));
}
}  // namespace

std::string_view mail_sign_in_name(const EmailServerConfig& server) {
  // The view points into `server`, which must outlive it.
  return server.username.empty() ? std::string_view(server.address) : std::string_view(server.username);
}

MailResult<ImapSession> imap_greeting_read(const EmailServerConfig& server) {
  auto tcp = mail_tcp_connect(server.imap_host, server.imap_port);
  if (!tcp) return std::unexpected(std::move(tcp).error());
  // Always TLS from the first byte, whatever the port: the client never sends STARTTLS.
  auto tls = mail_tls_connect(server.imap_host, std::move(*tcp));
  if (!tls) return std::unexpected(std::move(tls).error());
  return imap_session_start(mail_conn_new(std::move(*tls)));
}

MailResult<ImapSession> imap_session_start(MailConnection conn) {
  auto greeting = mail_line_read(conn);
  if (!greeting) return std::unexpected(std::move(greeting).error());
  // The comparison is case-sensitive. The two accepted greetings are not told apart in the result,
  // so a caller cannot see that the server has already signed it in.
  if (!greeting->starts_with("* OK") && !greeting->starts_with("* PREAUTH"))
    return std::unexpected(std::string(kImapNotImap));
  return ImapSession{std::move(conn), 0};
}

std::optional<std::uint64_t> imap_literal_size(std::string_view line) {
  // A line that is not valid UTF-8 announces no literal, even when it ends in "{5}".
  if (!utf8_valid(line)) return std::nullopt;
  line = without_line_end(line);
  if (!line.ends_with('}')) return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // For "{11}" the brace is at 0 and the size is 4, which leaves the two characters "11". The
  // closing brace comes after the opening one, so the length cannot wrap.
  std::string_view inside = line.substr(open + 1, line.size() - open - 2);
  while (inside.ends_with('+')) inside.remove_suffix(1);
  return unsigned_parse(inside);
}

MailResult<std::vector<ImapResponse>> imap_responses_read(MailConnection& conn, std::string_view tag,
                                                          ImapAnswerBudget& budget) {
  // The blank after the tag keeps "p1" from matching a line that begins with "p10".
  const std::string prefix = fmt::format("{} ", tag);
  budget.bytes = budget.parts = 0;
  // Counts a part of `bytes` bytes before it is kept; false when it would pass a limit.
  const auto admit = [&](std::size_t bytes) {
    // Subtracting cannot wrap, since the bytes counted never pass the limit, whereas adding a huge
    // size to the count could.
    if (bytes > budget.max_bytes - budget.bytes || budget.parts >= budget.max_parts) return false;
    budget.bytes += bytes;
    ++budget.parts;
    return true;
  };
  std::vector<ImapResponse> untagged;
  for (;;) {
    ImapResponse response;
    // Each round reads one line and, if that line announces a literal, the literal too; the
    // response goes on with the line after it and ends at a line that announces none.
    for (;;) {
      auto line = mail_line_read(conn);
      if (!line) return std::unexpected(std::move(line).error());
      std::string text = utf8_lossy(without_line_end(*line));
      // Every line counts as a part: a response continued after literals is as long as the server likes.
      if (!admit(text.size())) return std::unexpected(std::string(kImapAnswerTooLarge));
      response.text += text;
      // The size is read from the raw line: the converted text has its bad bytes replaced and
      // would pass the UTF-8 check.
      auto size = imap_literal_size(*line);
      if (!size) break;
      const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(*size, kImapLiteralKeptBytes));
      if (!admit(kept)) return std::unexpected(std::string(kImapAnswerTooLarge));
      auto literal = mail_read_exact(conn, kept);
      if (!literal) return std::unexpected(std::move(literal).error());
      response.literals.push_back(std::move(*literal));
      // The surplus has to be read off the connection, or its bytes would be taken for response
      // lines. Of 2,000,000 announced bytes, 1,114,112 are kept and 885,888 dropped.
      if (*size > kept) {
        if (auto dropped = mail_read_discard(conn, *size - kept); !dropped)
          return std::unexpected(std::move(dropped).error());
      }
    }
    // Tested only on a complete response, so literal content that looks like a tagged line cannot
    // end the command.
    if (response.text.starts_with(prefix)) {
      const std::string_view rest = std::string_view(response.text).substr(prefix.size());
      if (rest.size() >= 2 && rest.starts_with("OK")) return untagged;
      return std::unexpected(tagged_failure(rest));
    }
    untagged.push_back(std::move(response));
  }
}

MailResult<std::vector<ImapResponse>> imap_command(ImapSession& session, std::string_view command) {
  const std::string tag = fmt::format("p{}", ++session.tag_counter);
  // The command is sent as it stands; it must hold no line break, which would end it early and
  // start another one.
  if (auto sent = mail_write(session.conn, fmt::format("{} {}\r\n", tag, command)); !sent)
    return std::unexpected(std::move(sent).error());
  return imap_responses_read(session.conn, tag, session.budget);
}

MailResult<void> imap_login(ImapSession& session, std::string_view name, std::string_view password) {
  // Quoting does not help against a line break, so such values are refused before a tag is used.
  if (mail_has_control(name) || mail_has_control(password)) return std::unexpected(std::string(kImapBadCredentials));
  auto answer = imap_command(session, fmt::format("LOGIN {} {}", quote_string(name), quote_string(password)));
  // Connection errors get this prefix as well, not just a refusal by the server.
  if (!answer) return std::unexpected(fmt::format("Sign-in failed: {}", answer.error()));
  return {};
}

MailResult<std::pair<std::uint64_t, std::uint64_t>> imap_inbox_select(ImapSession& session) {
  auto responses = imap_command(session, "SELECT INBOX");
  if (!responses) return std::unexpected(std::move(responses).error());
  // Takes the first response whose code has a readable number and passes over those without one.
  const auto first_code = [&](std::string_view name) -> std::optional<std::uint64_t> {
    for (const ImapResponse& response : *responses)
      if (auto value = imap_response_code_parse(response.text, name)) return value;
    return std::nullopt;
  };
  const std::uint64_t validity = first_code("UIDVALIDITY").value_or(0);
  if (auto next = first_code("UIDNEXT")) return std::pair{validity, *next};
  // The search covers the mailbox just selected, so it must come after SELECT.
  auto all = imap_command(session, "UID SEARCH ALL");
  if (!all) return std::unexpected(std::move(all).error());
  const std::vector<std::uint64_t> uids = imap_search_parse(*all);
  if (uids.empty()) return std::pair{validity, std::uint64_t{1}};
  // The server's order is not relied on: "3 9 4" gives 10. The empty list is handled above because
  // there would be no maximum to read.
  return std::pair{validity, *std::max_element(uids.begin(), uids.end()) + 1};
}

std::optional<std::uint64_t> imap_response_code_parse(std::string_view text, std::string_view name) {
  // With the blank in the opener, "[UIDNEXTX 4]" does not match UIDNEXT. Only the first match in
  // the text is looked at.
  const std::string opener = fmt::format("[{} ", name);
  const std::size_t at = text.find(opener);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + opener.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, value);
  // Only an overflow can fail here, since the digits were counted before; twenty nines give none,
  // not a clipped value.
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::vector<std::uint64_t> imap_search_parse(const std::vector<ImapResponse>& responses) {
  std::vector<std::uint64_t> uids;
  for (const ImapResponse& response : responses) {
    if (!response.text.starts_with("* SEARCH")) continue;
    // The 8 is the length of "* SEARCH". Words that are not numbers are skipped without failing
    // the rest.
    for (std::string_view word : split_whitespace(std::string_view(response.text).substr(8)))
      if (auto uid = unsigned_parse(word)) uids.push_back(*uid);
  }
  return uids;
}

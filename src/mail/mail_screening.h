// Reading an incoming mail for the e-mail bot and the checks that decide whether it may reach the agent:
// the receiving server must vouch for the sender's domain in its Authentication-Results header, the mail
// must not be automatic or from a list, and the agent sees the subject and the new part of the body with
// quoted history and signatures cut away. All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/mime_reader.h"
#include "storage/app_config.h"

struct IncomingEmail {
  std::string from;       // the sender's address, trimmed and lowercased
  std::string from_name;  // the display name, possibly empty
  std::string subject;    // decoded and trimmed
  std::string message_id;
  std::string references;
  std::string body;       // after email_body_clean
  bool verified = false;
  bool automatic = false;
};

// Whose Authentication-Results headers a mailbox may believe: those its own receiving side writes. A
// header with any other authserv-id may have been written by the sender and passed through unchanged.
struct MailTrust {
  std::vector<std::string> ids;      // authserv-ids taken as they are
  std::vector<std::string> domains;  // authserv-ids equal to one of these or under it
  // The receiving side writes its header without an authserv-id; only the topmost header is then its own.
  bool unnamed_topmost = false;
};
// The trust of a mailbox, from its IMAP and SMTP host names and its address: a large provider's own ids
// when the mailbox is there, else the mailbox's own mail domains.
MailTrust mail_trust_for(const EmailServerConfig& server);
bool mail_authserv_trusted(const MailTrust& trust, std::string_view authserv_id);

// One method's result in an Authentication-Results header, lowercased: "dkim", "pass" and its properties
// ("header.d" and the like, also "reason") with their values, quoted strings unquoted.
struct AuthResult {
  std::string method;
  std::string result;
  std::vector<std::pair<std::string, std::string>> properties;
  bool operator==(const AuthResult&) const = default;
};
struct AuthResults {
  std::optional<std::string> authserv_id;  // none when the header does not start with one
  std::vector<AuthResult> results;
  bool complete = false;  // the whole value was read; results of a broken header are never used
};
// Reads an Authentication-Results value by its grammar: comments (nested, with escapes) are skipped and
// quoted strings kept whole, so neither can end a result or start one.
AuthResults auth_results_parse(std::string_view value);

IncomingEmail incoming_email_parse(std::string_view message, const MailTrust& trust);
// (address, display name) of a decoded From value.
std::pair<std::string, std::string> mail_from_parse(std::string_view from);
// Whether a trusted Authentication-Results header of the receiving side has a DMARC pass for the sender's
// domain (header.from), a DKIM pass signed by it (header.d or header.i) or an SPF pass for it
// (smtp.mailfrom). Each trusted authserv-id counts once, in its topmost header: copies further down were
// there before the receiving side added its own.
bool sender_verified(const MailHeaders& headers, std::string_view from, const MailTrust& trust);
bool mail_domain_matches(std::string_view domain, std::string_view text);
bool mail_is_automatic(const MailHeaders& headers, std::string_view from);
std::string email_body_clean(std::string_view body);
std::string email_prompt_text(const IncomingEmail& mail);
// The subject without leading reply markers ("re:", "fwd:", "fw:", "aw:", and the Korean ones), trimmed.
std::string subject_reply_prefix_strip(std::string_view subject);

// Reading an incoming mail for the e-mail bot and the checks that decide whether it may reach the agent:
// the receiving server must vouch for the sender's domain in its Authentication-Results header, the mail
// must not be automatic or from a list, and the agent sees the subject and the new part of the body with
// quoted history and signatures cut away. All functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "mail/mime_reader.h"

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

IncomingEmail incoming_email_parse(std::string_view message);
// (address, display name) of a decoded From value.
std::pair<std::string, std::string> mail_from_parse(std::string_view from);
// Whether the first Authentication-Results header has a DMARC, DKIM or SPF pass for the sender's domain.
bool sender_verified(const MailHeaders& headers, std::string_view from);
bool mail_domain_matches(std::string_view domain, std::string_view text);
bool mail_is_automatic(const MailHeaders& headers, std::string_view from);
std::string email_body_clean(std::string_view body);
std::string email_prompt_text(const IncomingEmail& mail);
// The subject without leading reply markers ("re:", "fwd:", "fw:", "aw:", and the Korean ones), trimmed.
std::string subject_reply_prefix_strip(std::string_view subject);

#include "mail/mail_screening.h"

#include <array>
#include <tuple>

#include "mail/mail_text.h"
#include "platform/text.h"

namespace {
constexpr std::array<std::string_view, 6> kReplyMarkers = {"re:", "fwd:", "fw:", "aw:", "답장:", "회신:"};

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Whether the rest of any word that begins with one of the prefixes matches the domain.
bool word_vouches(const std::vector<std::string_view>& words, std::initializer_list<std::string_view> prefixes,
                  std::string_view domain) {
  for (std::string_view word : words)
    for (std::string_view prefix : prefixes)
      if (word.starts_with(prefix) && mail_domain_matches(domain, word.substr(prefix.size()))) return true;
  return false;
}

bool piece_vouches(std::string_view piece, std::string_view domain) {
  const std::vector<std::string_view> words = split_whitespace(piece);
  if (piece.starts_with("dmarc=pass")) {
    for (std::string_view word : words)
      if (word.starts_with("header.from=")) return mail_domain_matches(domain, word.substr(12));
    return true;
  }
  if (piece.starts_with("dkim=pass")) return word_vouches(words, {"header.d=", "header.i="}, domain);
  if (piece.starts_with("spf=pass")) return word_vouches(words, {"smtp.mailfrom="}, domain);
  return false;
}

std::string_view local_part(std::string_view address) { return address.substr(0, address.find('@')); }
}  // namespace

std::pair<std::string, std::string> mail_from_parse(std::string_view from) {
  const std::size_t open = from.rfind('<');
  const std::size_t close = from.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    std::string address = to_lower_ascii(trim(from.substr(open + 1, close - open - 1)));
    std::string name(trim(strip_chars(trim(from.substr(0, open)), "\"")));
    return {std::move(address), std::move(name)};
  }
  const std::string_view first = trim(from.substr(0, from.find(',')));
  return {to_lower_ascii(strip_chars(first, "<>")), std::string()};
}

bool mail_domain_matches(std::string_view domain, std::string_view text) {
  text = strip_chars(trim(text), "\"();");
  // White space and the other characters may alternate at the ends: trim until neither is left.
  for (std::string_view before; before != text;) {
    before = text;
    text = strip_chars(trim(text), "\"();");
  }
  const std::size_t at = text.rfind('@');
  const std::string_view host = at == std::string_view::npos ? text : text.substr(at + 1);
  if (host.empty()) return false;
  if (host == domain) return true;
  if (domain.size() > host.size() && domain.ends_with(host) && domain[domain.size() - host.size() - 1] == '.') return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool sender_verified(const MailHeaders& headers, std::string_view from) {
  auto results = mail_header_get(headers, "authentication-results");
  if (!results) return false;
  const std::size_t at = from.rfind('@');
  if (at == std::string_view::npos || at + 1 == from.size()) return false;
  const std::string_view domain = from.substr(at + 1);
  const std::string lower = to_lower_ascii(*results);
  for (std::string_view piece : mail_split_on(lower, ';'))
    if (piece_vouches(trim(piece), domain)) return true;
  return false;
}

bool mail_is_automatic(const MailHeaders& headers, std::string_view from) {
  if (auto auto_submitted = mail_header_get(headers, "auto-submitted"))
    if (to_lower_ascii(trim(*auto_submitted)) != "no") return true;
  const std::string precedence = to_lower_ascii(trim(mail_header_get(headers, "precedence").value_or("")));
  if (precedence == "bulk" || precedence == "list" || precedence == "junk" || precedence == "auto_reply") return true;
  for (std::string_view name : {"list-id", "list-unsubscribe", "x-autoreply"})
    if (mail_header_get(headers, name)) return true;
  const std::string_view local = local_part(from);
  return local == "mailer-daemon" || local == "postmaster" || local.starts_with("noreply") ||
         local.starts_with("no-reply") || local.starts_with("donotreply");
}

std::string email_body_clean(std::string_view body) {
  std::string text(body);
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  std::string kept;
  bool first = true;
  for (std::string_view line : mail_split_on(text, '\n')) {
    const std::string_view trimmed = trim(line);
    if (trimmed.starts_with('>')) continue;
    if (trimmed.starts_with("On ") && trimmed.ends_with("wrote:")) break;
    if (line == "-- ") break;
    if (trimmed.starts_with("-----Original Message-----")) break;
    if (!first) kept.push_back('\n');
    kept.append(mail_trim_end(line));
    first = false;
  }
  return std::string(trim(kept));
}

std::string subject_reply_prefix_strip(std::string_view subject) {
  subject = trim(subject);
  for (bool matched = true; matched;) {
    matched = false;
    const std::string lower = to_lower_ascii(subject.substr(0, 16));
    for (std::string_view marker : kReplyMarkers) {
      if (std::string_view(lower).starts_with(marker)) {
        subject = mail_trim_start(subject.substr(marker.size()));
        matched = true;
        break;
      }
    }
  }
  return std::string(subject);
}

std::string email_prompt_text(const IncomingEmail& mail) {
  for (std::string_view line : mail_split_on(mail.body, '\n')) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    if (trimmed.starts_with('/')) return std::string(trimmed);
    break;
  }
  const std::string subject = subject_reply_prefix_strip(mail.subject);
  if (subject.empty()) return mail.body;
  if (!subject.starts_with('/') && !mail.body.empty()) return subject + "\n\n" + mail.body;
  return subject;
}

IncomingEmail incoming_email_parse(std::string_view message) {
  const auto [block, body] = mail_split_header_body(message);
  const MailHeaders headers = mail_headers_parse(block);
  IncomingEmail mail;
  std::tie(mail.from, mail.from_name) = mail_from_parse(mail_header_decode(mail_header_get(headers, "from").value_or("")));
  auto text = mime_body_text(headers, body, 0);
  mail.verified = sender_verified(headers, mail.from);
  mail.automatic = mail_is_automatic(headers, mail.from);
  mail.subject = std::string(trim(mail_header_decode(mail_header_get(headers, "subject").value_or(""))));
  mail.message_id = std::string(trim(mail_header_get(headers, "message-id").value_or("")));
  mail.references = std::string(trim(mail_header_get(headers, "references").value_or("")));
  mail.body = email_body_clean(text ? text->text : std::string());
  return mail;
}

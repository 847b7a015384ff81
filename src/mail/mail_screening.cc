#include "mail/mail_screening.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <libpsl.h>

#include "mail/mail_text.h"
#include "platform/text.h"

namespace {
constexpr std::array<std::string_view, 6> kReplyMarkers = {"re:", "fwd:", "fw:", "aw:", "답장:", "회신:"};

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Reads one Authentication-Results value (already lowercased) with a cursor.
class AuthResultsReader {
 public:
  explicit AuthResultsReader(std::string_view text) : text_(text) {}

  AuthResults read() {
    AuthResults out;
    if (!skip_cfws()) return out;
    // A header that begins with "method=" has no authserv-id of its own.
    const std::size_t start = at_;
    const bool unnamed = !keyword().empty() && skip_cfws() && peek('=');
    at_ = start;
    if (!unnamed) {
      out.authserv_id = value();
      if (!out.authserv_id) return AuthResults{};
      if (!skip_cfws()) return out;
      if (digit()) {  // the optional version
        while (digit()) ++at_;
        if (!skip_cfws()) return out;
      }
    }
    for (bool first = true;; first = false) {
      if (!(first && unnamed)) {
        if (at_ == text_.size()) break;
        if (!take(';') || !skip_cfws()) return out;
        if (at_ == text_.size()) break;  // a closing ";"
        const std::size_t before = at_;
        if (keyword() == "none" && skip_cfws() && at_ == text_.size()) break;
        at_ = before;
      }
      auto result = result_read();
      if (!result) return out;
      out.results.push_back(std::move(*result));
    }
    out.complete = true;
    return out;
  }

 private:
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }

  // White space and comments; false when a comment never closes.
  bool skip_cfws() {
    for (;;) {
      while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
        ++at_;
      if (!peek('(')) return true;
      std::size_t depth = 0;
      do {
        if (at_ == text_.size()) return false;
        const char c = text_[at_++];
        if (c == '\\') {
          if (at_ == text_.size()) return false;
          ++at_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      } while (depth > 0);
    }
  }

  // Letters, digits, "-" and "_": method, result, property type and property names.
  std::string keyword() {
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) break;
      ++at_;
    }
    return std::string(text_.substr(start, at_ - start));
  }

  // The content of a quoted string, its escapes undone.
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (at_ == text_.size()) break;
        out.push_back(text_[at_++]);
      } else {
        out.push_back(c);
      }
    }
    return std::nullopt;
  }

  // A token (any printable character but the special ones) or a quoted string.
  std::optional<std::string> value() {
    if (peek('"')) return quoted();
    constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] > ' ' && text_[at_] < 0x7f && kSpecials.find(text_[at_]) == std::string_view::npos)
      ++at_;
    if (at_ == start) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }

  // A property's value: a quoted string, an address whose local part may be quoted, a domain, or any run
  // of characters up to white space, a comment or the next ";".
  std::optional<std::string> property_value() {
    if (!skip_cfws()) return std::nullopt;
    std::string out;
    if (peek('"')) {
      auto local = quoted();
      if (!local) return std::nullopt;
      out = std::move(*local);
      if (!peek('@')) return out;
      out.push_back('@');
      ++at_;
    }
    const std::size_t start = at_;
    constexpr std::string_view kEnds = " \t\r\n;()\"";
    while (at_ < text_.size() && kEnds.find(text_[at_]) == std::string_view::npos) ++at_;
    const std::string_view rest = text_.substr(start, at_ - start);
    if (rest.empty() && out.empty()) return std::nullopt;
    // One domain at most: a second at sign leaves open which part is the domain.
    if (static_cast<std::size_t>(std::ranges::count(rest, '@')) > (out.empty() ? 1u : 0u)) return std::nullopt;
    out.append(rest);
    return out;
  }

  // method[/version]=result, then "reason=" and ptype.property= pairs up to the next ";".
  std::optional<AuthResult> result_read() {
    AuthResult out;
    out.method = keyword();
    if (out.method.empty() || !skip_cfws()) return std::nullopt;
    if (take('/')) {
      if (!skip_cfws() || keyword().empty() || !skip_cfws()) return std::nullopt;
    }
    if (!take('=') || !skip_cfws()) return std::nullopt;
    out.result = keyword();
    if (out.result.empty()) return std::nullopt;
    for (;;) {
      if (!skip_cfws()) return std::nullopt;
      if (at_ == text_.size() || peek(';')) return out;
      std::string name = keyword();
      if (name.empty() || !skip_cfws()) return std::nullopt;
      if (take('.')) {
        if (!skip_cfws()) return std::nullopt;
        const std::string property = keyword();
        if (property.empty() || !skip_cfws()) return std::nullopt;
        name += '.' + property;
      }
      if (!take('=')) return std::nullopt;
      auto property_text = property_value();
      if (!property_text) return std::nullopt;
      out.properties.emplace_back(std::move(name), std::move(*property_text));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Whether a property value names the sender's domain: the part after its last at sign must be a plain
// domain name that matches.
bool value_names_domain(std::string_view value, std::string_view domain) {
  const std::size_t at = value.rfind('@');
  const std::string_view host = at == std::string_view::npos ? value : value.substr(at + 1);
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return mail_domain_matches(domain, host);
}

bool result_vouches(const AuthResult& result, std::string_view domain) {
  if (result.result != "pass") return false;
  const auto any_names = [&](std::initializer_list<std::string_view> names) {
    for (const auto& [name, value] : result.properties)
      for (std::string_view wanted : names)
        if (name == wanted && value_names_domain(value, domain)) return true;
    return false;
  };
  if (result.method == "dmarc") {
    // Only the From domain the DMARC result names: a pass without one says nothing about this sender.
    for (const auto& [name, value] : result.properties)
      if (name == "header.from") return value_names_domain(value, domain);
    return false;
  }
  if (result.method == "dkim") return any_names({"header.d", "header.i"});
  if (result.method == "spf") return any_names({"smtp.mailfrom"});
  return false;
}

// The mail services whose receiving servers write Authentication-Results under ids of their own, by the
// domains of their host names and addresses.
struct MailProvider {
  std::initializer_list<std::string_view> names;
  std::initializer_list<std::string_view> ids;
  std::initializer_list<std::string_view> domains;
  bool unnamed_topmost = false;
};
const MailProvider kProviders[] = {
    {{"gmail.com", "googlemail.com", "google.com"}, {"mx.google.com"}, {}},
    {{"outlook.com", "office365.com", "hotmail.com", "live.com"}, {}, {}, true},
    {{"fastmail.com", "fastmail.fm", "messagingengine.com"}, {}, {"messagingengine.com"}},
    {{"yahoo.com", "ymail.com"}, {}, {"yahoo.com"}},
    {{"icloud.com", "me.com", "mac.com"}, {}, {"icloud.com"}},
    {{"zoho.com", "zohomail.com", "zoho.eu"}, {}, {"zohomail.com", "zohomail.eu"}},
};

bool domain_within(std::string_view name, std::string_view domain) {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

const MailProvider* provider_of(std::string_view name) {
  for (const MailProvider& provider : kProviders)
    for (std::string_view known : provider.names)
      if (domain_within(name, known)) return &provider;
  return nullptr;
}

// The mail domains a host name of the mailbox stands for: the name itself and, for a mail service's
// name such as "imap.example.org", the domain it serves. Addresses written as numbers stand for none.
void own_domains_add(std::string_view host, std::vector<std::string>& out) {
  if (host.empty() || host.find(':') != std::string_view::npos ||
      host.find_first_not_of("0123456789.[]") == std::string_view::npos)
    return;
  out.emplace_back(host);
  const std::size_t dot = host.find('.');
  if (dot == std::string_view::npos) return;
  const std::string_view service = host.substr(0, dot), rest = host.substr(dot + 1);
  constexpr std::string_view kServices[] = {"imap", "imaps", "smtp", "smtps", "mail", "mx", "pop", "pop3", "submission"};
  if (std::ranges::find(kServices, service) != std::end(kServices) && rest.find('.') != std::string_view::npos)
    out.emplace_back(rest);
}

// Whether a name is a public suffix (a top-level domain or a name under which anybody registers, such as
// "co.uk"), by the public suffix list; a name with no dot always is.
bool domain_is_public_suffix(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return true;
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  const std::string text(name);
  return list ? psl_is_public_suffix2(list, text.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0 : false;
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
  // A parent of the sender's domain counts only below the public suffix: "example.org" signs for
  // "mail.example.org", while "org", "co.uk" or "github.io" sign for everybody under them.
  if (domain.size() > host.size() && domain.ends_with(host) && domain[domain.size() - host.size() - 1] == '.')
    return !domain_is_public_suffix(host);
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

MailTrust mail_trust_for(const EmailServerConfig& server) {
  const std::string imap = to_lower_ascii(trim(server.imap_host)), smtp = to_lower_ascii(trim(server.smtp_host));
  const std::string address = to_lower_ascii(trim(server.address));
  const std::size_t at = address.rfind('@');
  const std::string address_domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  MailTrust trust;
  for (std::string_view host : {std::string_view(imap), std::string_view(smtp)}) {
    const MailProvider* provider = provider_of(host);
    if (!provider) continue;
    trust.ids.insert(trust.ids.end(), provider->ids.begin(), provider->ids.end());
    trust.domains.insert(trust.domains.end(), provider->domains.begin(), provider->domains.end());
    trust.unnamed_topmost = trust.unnamed_topmost || provider->unnamed_topmost;
  }
  // A mailbox on a server of its own: that server names itself after the mailbox's domains. A provider's
  // address domain is no such name when the mail is received elsewhere, and a provider's server never
  // writes the mailbox's own domain.
  if (!provider_of(imap))
    for (std::string_view name : {std::string_view(imap), std::string_view(smtp), std::string_view(address_domain)})
      if (!provider_of(name)) own_domains_add(name, trust.domains);
  return trust;
}

bool mail_authserv_trusted(const MailTrust& trust, std::string_view authserv_id) {
  const std::string id = to_lower_ascii(authserv_id);
  if (id.empty()) return false;
  if (std::ranges::find(trust.ids, id) != trust.ids.end()) return true;
  return std::ranges::any_of(trust.domains, [&](const std::string& domain) { return domain_within(id, domain); });
}

AuthResults auth_results_parse(std::string_view value) { return AuthResultsReader(to_lower_ascii(value)).read(); }

bool sender_verified(const MailHeaders& headers, std::string_view from, const MailTrust& trust) {
  const std::size_t at = from.rfind('@');
  if (at == std::string_view::npos || at + 1 == from.size()) return false;
  const std::string_view domain = from.substr(at + 1);
  // A receiving server removes only the headers under its own id, so any header below the topmost trusted
  // one may have come with the mail, also under a sibling or parent id of the server's (another host of
  // the same domain, the domain itself): only the topmost header of the receiving side counts.
  bool topmost = true;
  for (const MailHeader& header : headers) {
    if (header.name != "authentication-results") continue;
    const AuthResults parsed = auth_results_parse(header.value);
    const bool first = std::exchange(topmost, false);
    if (parsed.authserv_id) {
      if (!mail_authserv_trusted(trust, *parsed.authserv_id)) continue;
    } else if (!(trust.unnamed_topmost && first)) {
      continue;
    }
    if (!parsed.complete) return false;
    return std::ranges::any_of(parsed.results, [&](const AuthResult& result) { return result_vouches(result, domain); });
  }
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

IncomingEmail incoming_email_parse(std::string_view message, const MailTrust& trust) {
  const auto [block, body] = mail_split_header_body(message);
  const MailHeaders headers = mail_headers_parse(block);
  IncomingEmail mail;
  std::tie(mail.from, mail.from_name) = mail_from_parse(mail_header_decode(mail_header_get(headers, "from").value_or("")));
  auto text = mime_body_text(headers, body, 0);
  mail.verified = sender_verified(headers, mail.from, trust);
  mail.automatic = mail_is_automatic(headers, mail.from);
  mail.subject = std::string(trim(mail_header_decode(mail_header_get(headers, "subject").value_or(""))));
  mail.message_id = std::string(trim(mail_header_get(headers, "message-id").value_or("")));
  mail.references = std::string(trim(mail_header_get(headers, "references").value_or("")));
  mail.body = email_body_clean(text ? text->text : std::string());
  return mail;
}

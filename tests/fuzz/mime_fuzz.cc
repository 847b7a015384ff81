// Fuzzes the MIME reader and the screening of incoming mail with whole messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mail_screening.h"
#include "mail/mime_reader.h"

// Runs each input, taken whole as one raw message, through the separate header and body parsers
// and then through the full incoming-mail path; results are dropped, so only a crash, hang or
// sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto [block, body] = mail_split_header_body(message);
  const MailHeaders headers = mail_headers_parse(block);
  // The header's name is not checked, so an input reaches the boundary and authentication-results
  // parsers without having to spell a matching field name.
  for (const MailHeader& header : headers) {
    (void)mail_header_decode(header.value);
    (void)mime_param_get(header.value, "boundary");
    (void)auth_results_parse(header.value);
  }
  (void)mime_body_text(headers, body, 0);
  const IncomingEmail mail = incoming_email_parse(
      message, mail_trust_for(EmailServerConfig{"a@example.com", "", "imap.example.com", 993, "smtp.example.com", 465}));
  (void)email_prompt_text(mail);
  return 0;
}

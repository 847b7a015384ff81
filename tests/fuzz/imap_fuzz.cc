// Fuzzes the IMAP response reader with whatever a server might send after its greeting. The first byte
// chooses the size of the pieces the bytes arrive in, so lines and literals cross read boundaries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/imap_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string server(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string written;
  auto session = imap_session_start(mail_conn_new(mail_memory_stream(std::move(server), &written, piece)));
  if (!session) return 0;
  // Every command reads until its tagged answer or the end of the bytes; at most a few commands a run.
  for (int i = 0; i < 4; ++i) {
    auto responses = imap_command(*session, "NOOP");
    if (!responses) {
      if (responses.error() == kMailClosed) break;
      continue;
    }
    (void)imap_search_parse(*responses);
    for (const ImapResponse& response : *responses) (void)imap_response_code_parse(response.text, "UIDNEXT");
  }
  return 0;
}

// Fuzzes the SMTP reply reader with whatever a server might send. The first byte chooses the size of the
// pieces the bytes arrive in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/smtp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  MailConnection conn = mail_conn_new(mail_memory_stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1), nullptr, piece));
  for (int i = 0; i < 16; ++i)
    if (!smtp_reply_read(conn)) break;
  return 0;
}

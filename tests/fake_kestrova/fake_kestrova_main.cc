// The fake of the maker's service as a program: prints its base address on the first line of standard
// output, then serves until standard input closes (or a line "quit" arrives). Used by the harness and
// window scripts with KESTROVA_API_URL pointing at it. Arguments, all optional:
//   CREDITS                        the account's credits
//   --storage CERT_PEM KEY_PEM     also serves the bundle storage over HTTPS with that certificate and
//                                  prints its origin on the second line; the service hands out
//                                  addresses on it
// Lines on standard input change it while it runs, each answered by a line "ok":
//   "expire"             every access token issued so far stops working
//   "refuse-refresh"     refresh tokens are refused from now on
//   "credits N"          the credits left
//   "upload-url ADDRESS" the upload address handed out (empty for the storage's own)
//   "storage-status N"   the storage answers N to everything (0 for normal)
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/broken_pipe.h"
#include "support/fake_kestrova.h"
#include "support/fake_storage.h"

int main(int argc, char** argv) {
  broken_pipe_signal_ignore();  // a client that leaves mid-answer ends that answer, not the fake
  FakeKestrova fake;
  std::unique_ptr<FakeStorage> storage;
  FakeKestrova::Knobs knobs = fake.knobs();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--storage" && i + 2 < argc) {
      storage = std::make_unique<FakeStorage>(argv[i + 1], argv[i + 2]);
      knobs.storage_url = storage->base_url();
      i += 2;
    } else {
      knobs.credits = std::atoi(arg.c_str());
    }
  }
  fake.set(knobs);
  std::cout << fake.base_url() << std::endl;
  if (storage) std::cout << storage->base_url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    FakeKestrova::Knobs k = fake.knobs();
    if (line == "expire") fake.expire_access_tokens();
    else if (line == "refuse-refresh") k.refuse_refresh = true;
    else if (line.starts_with("credits ")) k.credits = std::atoi(line.c_str() + 8);
    else if (line.starts_with("upload-url")) k.upload_url = line.size() > 11 ? line.substr(11) : "";
    else if (line.starts_with("storage-status ") && storage) storage->set_status(std::atoi(line.c_str() + 15));
    fake.set(k);
    std::cout << "ok" << std::endl;
  }
  fake.server.stop();
  return 0;
}

// The fake of the maker's service as a program: prints its base address on the first line of standard
// output, then serves until standard input closes (or a line "quit" arrives). Used by the harness and
// window scripts with KESTROVA_API_URL pointing at it. An optional first argument sets the credits.
// Lines on standard input turn its knobs while it serves, each answered by a line "ok":
//   "expire"          every access token issued so far stops working
//   "refuse-refresh"  refresh tokens are refused from now on
//   "credits N"       the credits left
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/fake_kestrova.h"

int main(int argc, char** argv) {
  FakeKestrova fake;
  if (argc > 1) {
    FakeKestrova::Knobs knobs = fake.knobs();
    knobs.credits = std::atoi(argv[1]);
    fake.set(knobs);
  }
  std::cout << fake.base_url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    FakeKestrova::Knobs knobs = fake.knobs();
    if (line == "expire") fake.expire_access_tokens();
    else if (line == "refuse-refresh") knobs.refuse_refresh = true;
    else if (line.starts_with("credits ")) knobs.credits = std::atoi(line.c_str() + 8);
    fake.set(knobs);
    std::cout << "ok" << std::endl;
  }
  fake.server.stop();
  return 0;
}

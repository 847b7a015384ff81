// The fake of the maker's service as a program: prints its base address on the first line of standard
// output, then serves until standard input closes (or a line "quit" arrives). Used by the harness and
// window scripts with KESTROVA_API_URL pointing at it. An optional first argument sets the credits.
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
  for (std::string line; std::getline(std::cin, line);)
    if (line == "quit") break;
  fake.server.stop();
  return 0;
}

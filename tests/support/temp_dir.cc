#include "support/temp_dir.h"

#include <cstdlib>
#include <string>

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
// Every test program runs with a HOME of its own, empty: shells started as login shells read no profile
// of the machine's user (a slow or broken one would make them wait or fail), and nothing a test does
// lands in the user's own folders.
struct TestHome {
  TempDir dir;
  TestHome() {
    if (::setenv("HOME", dir.path().c_str(), 1) != 0) std::abort();
  }
};
const TestHome test_home;
}  // namespace

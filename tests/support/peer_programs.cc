#include "support/peer_programs.h"

const std::filesystem::path& peers_dir() {
  // The compiler may record this file's path relative to the build folder (the compiler cache does, to
  // share objects between checkouts), so it is made absolute from where the tests start.
  static const std::filesystem::path dir =
      std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path().parent_path());
  return dir;
}

std::filesystem::path node_program() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (std::filesystem::exists(std::filesystem::path(dir) / "node")) return std::filesystem::path(dir) / "node";
  return {};
}

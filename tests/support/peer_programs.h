// Where the real peers of the tests live: the test-only npm package of tests/ (installed by `make test`)
// and the node program that runs them.
#pragma once

#include <filesystem>

// The tests folder, which holds the package.
const std::filesystem::path& peers_dir();
// Debian's or the machine's node; empty when there is none.
std::filesystem::path node_program();

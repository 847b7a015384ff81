// Where the real peers of the tests live: the test-only npm package of tests/ (installed by `make test`)
// and the node program that runs them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

// The tests folder, which holds the package.
const std::filesystem::path& peers_dir();
// Debian's or the machine's node; empty when there is none.
std::filesystem::path node_program();

// Where a peer prints the line that names its port.
enum class Says { OnStdout, OnStderr };

// A peer server started for one test under node (its script and arguments in `args`, its environment
// the test's with `env` added); it prints a line that names its port, which is read here (20 s at most).
// `port` stays 0 when it did not start. Dropping it ends the peer's whole process group.
struct PeerServer {
  ChildProcess child;
  int port = 0;
  PeerServer(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
             const std::string& pattern, Says says);
  // "http://127.0.0.1:{port}/mcp"
  std::string url() const;
};

// A port that is free on 127.0.0.1 (the system picks it; it is free again once the probe stops).
int free_port();

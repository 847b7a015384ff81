/*
 * Finds the tests folder and a node binary, and starts a test peer under that node. The
 * constructor spawns the process, then reads one of its output streams until the caller's pattern
 * matches, and url() builds on the port found there. Each early return leaves port at 0, so a
 * caller has to check it before using url().
 */
#include "support/peer_programs.h"

#include <regex>

#include "support/fake_http_server.h"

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

PeerServer::PeerServer(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                       const std::string& pattern, Says says) {
  const bool on_stderr = says == Says::OnStderr;
  ProcessSpec spec{.program = node_program().string(), .args = std::move(args), .env = env_current(),
                   .out = on_stderr ? StdioMode::Null : StdioMode::Pipe, .err = on_stderr ? StdioMode::Pipe : StdioMode::Null};
  for (auto& [name, value] : env) env_set(*spec.env, name, value);
  auto started = process_spawn(spec);
  if (!started) return;
  child = std::move(*started);
  std::string out;
  const std::regex port_in(pattern);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::smatch m;
  // The whole text so far is searched again after each read, since the line may arrive in pieces.
  while (!std::regex_search(out, m, port_in)) {
    UniqueFd& pipe = on_stderr ? child.stderr_pipe() : child.stdout_pipe();
    PipeReadResult read = pipe_read_some(pipe.get(), out, 4096, deadline, CancelWake(nullptr));
    if (read.end != PipeRead::Data) return;
  }
  // Group 1 of the pattern must capture the digits of the port; std::stoi throws when no number
  // can be read.
  port = std::stoi(m[1]);
}

std::string PeerServer::url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

int free_port() {
  FakeHttpServer probe;
  int port = probe.port();
  probe.stop();
  return port;
}

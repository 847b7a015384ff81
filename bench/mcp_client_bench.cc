// The user-server MCP client beside the MCP SDK's own client, in the same run and against the same server:
// many tools/call requests of server-everything's "echo", over stdio and over streamable HTTP on
// 127.0.0.1. Prints the median latency of each and the ratio ours/SDK (the goal: at most 1.0 on both).
// The server and the SDK come from the test-only npm package of tests/ (installed by `make test`).
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client/mcp_user_servers.h"
#include "platform/process.h"

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {
constexpr int kCalls = 1000;
const fs::path kTests = fs::absolute(fs::path(__FILE__).parent_path().parent_path() / "tests");
const fs::path kEverything = kTests / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Median microseconds of one echo call through our client; 0 when the server could not be used.
double ours(const McpServerConfig& server) {
  auto client = mcp_user_connect(server);
  if (!client) {
    fmt::print("connect failed: {}\n", client.error().message);
    return 0;
  }
  std::vector<double> samples;
  for (int i = 0; i < kCalls; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto out = mcp_client_tools_call(*client, "echo", Json{{"message", "ping"}});
    if (!out) {
      fmt::print("call failed: {}\n", out.error().message);
      return 0;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return median(samples);
}

// Waits until something accepts connections on the port.
bool port_open(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
}  // namespace

int main() {
  if (!fs::exists(kEverything)) {
    fmt::print("server-everything is not installed (make test installs the test peers); skipped\n");
    return 0;
  }
  const int port = free_port();
  ProcessSpec spec{"/usr/bin/node", {kEverything.string(), "streamableHttp"}};
  spec.env = env_current();
  env_set(*spec.env, "PORT", std::to_string(port));
  spec.out = spec.err = StdioMode::Null;
  auto http_server = process_spawn(spec);
  if (!http_server || !port_open(port)) {
    fmt::print("server-everything did not start\n");
    return 1;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);

  const double our_stdio = ours(McpServerConfig{.name = "bench", .kind = "stdio", .command = "/usr/bin/node", .args = {kEverything.string(), "stdio"}});
  const double our_http = ours(McpServerConfig{.name = "bench-http", .kind = "http", .url = url});

  std::string sdk_line;
  ProcessSpec sdk{"/usr/bin/node", {(kTests.parent_path() / "bench/mcp_sdk_echo.mjs").string(), kTests.string(), std::to_string(kCalls), kEverything.string(), url}};
  sdk.err = StdioMode::Inherit;
  if (auto child = process_spawn(sdk)) (void)process_pump(*child, PumpOptions{.on_stdout = [&](std::string_view c) { sdk_line.append(c); }});
  auto sdk_medians = json_parse(sdk_line);
  if (!sdk_medians || !sdk_medians->is_object()) {
    fmt::print("the SDK client failed: {}\n", sdk_line);
    return 1;
  }
  const double sdk_stdio = sdk_medians->value("stdio", 0.0), sdk_http = sdk_medians->value("http", 0.0);
  fmt::print("tools/call echo, {} calls each, median µs per call\n", kCalls);
  fmt::print("  stdio: ours {:8.1f}   SDK {:8.1f}   ratio ours/SDK {:.2f}\n", our_stdio, sdk_stdio, our_stdio / sdk_stdio);
  fmt::print("  http:  ours {:8.1f}   SDK {:8.1f}   ratio ours/SDK {:.2f}\n", our_http, sdk_http, our_http / sdk_http);
  return 0;
}

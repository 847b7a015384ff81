// The local MCP server beside the MCP SDK's own streamable-HTTP example server, in the same run: many
// tools/list and cheap tools/call requests from one client over one kept-alive connection to each, on
// 127.0.0.1. Prints the median latency of each and the ratio reference/ours (the goal: at least 3).
// The example server comes from the test-only npm package of tests/ (installed by `make test`).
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

#include "app/app_core.h"
#include "desktop/app_setup.h"
#include "mcp/local_mcp_server.h"
#include "platform/http_client.h"
#include "platform/process.h"

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {
constexpr int kRequests = 2000;

// Median microseconds of each request body, sent in turn kRequests times.
std::vector<double> latencies(const HttpClient& client, const std::string& url, const HttpHeaders& headers,
                              const std::vector<std::string>& bodies) {
  std::vector<double> medians;
  for (const std::string& body : bodies) {
    std::vector<double> samples;
    for (int i = 0; i < kRequests; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto response = http_send(client, HttpRequest{"POST", url, headers, body, 10000});
      if (!response || response->status != 200) {
        fmt::print("request failed: {}\n", response ? std::to_string(response->status) : response.error().message);
        return {};
      }
      samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    medians.push_back(median(samples));
  }
  return medians;
}
}  // namespace

int main() {
  fs::path data = fs::temp_directory_path() / fmt::format("corvane-mcp-bench-{}", ::getpid());
  SetupOptions options;
  options.service_base_url = "http://127.0.0.1:9";
  options.loops = BackgroundLoops::Off;
  auto core = setup_app(data, std::move(options));
  if (!core) return 1;
  Cancel stop;
  auto endpoint = mcp_local_start(*core, &stop);
  auto client = http_client_new(HttpClientConfig{});
  if (!endpoint || !client) return 1;

  const HttpHeaders ours_headers{{"Authorization", "Bearer " + endpoint->token}, {"Content-Type", "application/json"}};
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto ours = latencies(*client, fmt::format("http://127.0.0.1:{}/mcp", endpoint->port), ours_headers,
                        {list, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory","arguments":{"action":"list"}}})"});

  fs::path example = fs::path(__FILE__).parent_path().parent_path() / "tests" / "node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js";
  std::vector<double> reference;
  if (fs::exists(example)) {
    int port = free_port();
    ProcessSpec spec{"/usr/bin/node", {example.string()}};
    spec.env = env_current();
    env_set(*spec.env, "MCP_PORT", std::to_string(port));
    spec.out = StdioMode::Null;
    spec.err = StdioMode::Null;
    auto server = process_spawn(spec);
    const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
    HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    std::optional<std::string> session;
    for (int i = 0; server && i < 100 && !session; ++i) {  // waits up to about 10 s for the listener
      auto init = http_send(*client, HttpRequest{"POST", url, headers,
                                                 R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                                                 2000});
      if (init && init->status == 200) session = init->header("mcp-session-id");
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (session) {
      headers.emplace_back("mcp-session-id", *session);
      headers.emplace_back("mcp-protocol-version", "2025-06-18");
      reference = latencies(*client, url, headers,
                            {list, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"greet","arguments":{"name":"bench"}}})"});
    }
  }
  stop.cancel();
  const char* names[] = {"tools/list", "tools/call"};
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (i < reference.size())
      fmt::print("{:<11} ours {:8.1f} us   SDK example {:8.1f} us   ratio {:.1f}x\n", names[i], ours[i], reference[i],
                 reference[i] / ours[i]);
    else
      fmt::print("{:<11} ours {:8.1f} us   (SDK example server not installed)\n", names[i], ours[i]);
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}

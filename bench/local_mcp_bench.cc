// The local MCP server beside two servers built on the MCP SDK, in the same run: many tools/list and cheap
// tools/call requests from one client over one kept-alive connection to each, on 127.0.0.1. The main
// reference is a lean SDK server (bench/mcp_sdk_server.mjs: plain JSON answers, no logging, no event
// store, one session); the SDK's own example server (which logs every request with its body, keeps an
// event store and answers in event streams) is shown on a second row. Both SDK servers run the same tool
// ("greet"). The three take turns round after round. Prints the median latency of each and the ratio
// reference/ours (the goal: at least 3 against the lean server).
// The SDK comes from the test-only npm package of tests/ (installed by `make test`).
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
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
constexpr int kRounds = 4;
constexpr int kRequests = 500;  // of each kind, per round
const fs::path kRoot = fs::absolute(fs::path(__FILE__).parent_path().parent_path());

// One server's URL and headers; the SDK servers' session is opened first.
struct Target {
  std::string url;
  HttpHeaders headers;
  std::vector<std::string> bodies;  // tools/list, then tools/call
  std::vector<std::vector<double>> samples{2};
};

// Sends each request body kRequests times in turn, adding the µs of each to the target's samples.
bool round_run(const HttpClient& client, Target& target) {
  for (std::size_t b = 0; b < target.bodies.size(); ++b) {
    for (int i = 0; i < kRequests; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto response = http_send(client, HttpRequest{"POST", target.url, target.headers, target.bodies[b], 10000});
      if (!response || response->status != 200) {
        fmt::print("request failed: {}\n", response ? std::to_string(response->status) : response.error().message);
        return false;
      }
      target.samples[b].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  return true;
}

// Starts an SDK server script on a free port and opens a session on it; none when it is not installed or
// did not answer within about 10 s.
std::optional<Target> sdk_server_start(const HttpClient& client, const fs::path& script, std::vector<std::string> args,
                                       std::string_view port_variable, std::optional<ChildProcess>& child) {
  if (!fs::exists(script)) return std::nullopt;
  const int port = free_port();
  ProcessSpec spec{"/usr/bin/node", {script.string()}};
  for (std::string& arg : args) spec.args.push_back(arg == "PORT" ? std::to_string(port) : std::move(arg));
  spec.env = env_current();
  if (!port_variable.empty()) env_set(*spec.env, port_variable, std::to_string(port));
  spec.out = StdioMode::Null;
  spec.err = StdioMode::Null;
  auto server = process_spawn(spec);
  if (!server) return std::nullopt;
  child = std::move(*server);
  Target target{fmt::format("http://127.0.0.1:{}/mcp", port),
                {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}}, {}};
  std::optional<std::string> session;
  for (int i = 0; i < 100 && !session; ++i) {
    auto init = http_send(client, HttpRequest{"POST", target.url, target.headers,
                                              R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                                              2000});
    if (init && init->status == 200) session = init->header("mcp-session-id");
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!session) return std::nullopt;
  target.headers.emplace_back("mcp-session-id", *session);
  target.headers.emplace_back("mcp-protocol-version", "2025-06-18");
  target.bodies = {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"greet","arguments":{"name":"bench"}}})"};
  return target;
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

  Target ours{fmt::format("http://127.0.0.1:{}/mcp", endpoint->port),
              {{"Authorization", "Bearer " + endpoint->token}, {"Content-Type", "application/json"}},
              {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory","arguments":{"action":"list"}}})"}};
  const fs::path tests = kRoot / "tests";
  std::optional<ChildProcess> lean_child, demo_child;
  auto lean = sdk_server_start(*client, kRoot / "bench/mcp_sdk_server.mjs", {tests.string(), "http", "PORT"}, "", lean_child);
  auto demo = sdk_server_start(*client, tests / "node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js",
                               {}, "MCP_PORT", demo_child);
  for (int round = 0; round < kRounds; ++round) {
    if (!round_run(*client, ours)) return 1;
    if (lean && !round_run(*client, *lean)) return 1;
    if (demo && !round_run(*client, *demo)) return 1;
  }
  stop.cancel();

  fmt::print("{} rounds of {} requests of each kind, median µs; ratio = reference / ours\n", kRounds, kRequests);
  const char* names[] = {"tools/list", "tools/call"};
  for (std::size_t i = 0; i < ours.samples.size(); ++i) {
    const double our = median(ours.samples[i]);
    std::string line = fmt::format("{:<11} ours {:8.1f}", names[i], our);
    if (lean) line += fmt::format("   SDK lean {:8.1f} ratio {:4.1f}x", median(lean->samples[i]), median(lean->samples[i]) / our);
    else line += "   (SDK not installed)";
    if (demo) line += fmt::format("   SDK example {:8.1f} ratio {:4.1f}x", median(demo->samples[i]), median(demo->samples[i]) / our);
    fmt::print("{}\n", line);
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}

// The user-server MCP client beside the MCP SDK's own client (bench/mcp_sdk_client.mjs), in the same run and
// against the same lean SDK server (bench/mcp_sdk_server.mjs), over stdio and over streamable HTTP on
// 127.0.0.1. Three kinds of work:
//   connect  start the server (stdio) or reach it (HTTP), initialize, notifications/initialized
//   small    tools/call "echo" of "ping", the answer rendered as the model reads it
//   64 KiB   tools/call "blob", whose answer carries 64 KiB of text
// The two clients take turns, round after round, so that a busy machine weighs on both alike. Prints the
// median of each side's samples over all rounds and the ratio ours/SDK (the goal: at most 1.0 on every
// line), with the lowest and highest ratio of a single round beside it.
// The server's SDK comes from the test-only npm package of tests/ (installed by `make test`).
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client/mcp_user_servers.h"
#include "platform/process.h"

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {
constexpr int kRounds = 3;
constexpr int kConnectsStdio = 10;  // per round; each starts a node process
constexpr int kConnectsHttp = 100;
constexpr int kSmallCalls = 500;
constexpr int kLargeCalls = 200;
const fs::path kRoot = fs::absolute(fs::path(__FILE__).parent_path().parent_path());
const fs::path kTests = kRoot / "tests";
const fs::path kServer = kRoot / "bench/mcp_sdk_server.mjs";
const std::string kNode = "/usr/bin/node";
const std::array<std::string, 2> kTransports{"stdio", "http"};
const std::array<std::string, 3> kWorks{"connect", "small", "large"};

// Samples in µs by transport, then by work.
using Samples = std::map<std::string, std::map<std::string, std::vector<double>>>;

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

bool failed(const auto& result, std::string_view what) {
  if (result) return false;
  fmt::print("{} failed: {}\n", what, result.error().message);
  return true;
}

// One connection as the application makes it, without its tool list.
Result<McpClient> connect_stdio() {
  auto channel = TRY(mcp_stdio_start(kNode, {kServer.string(), kTests.string(), "stdio"}));
  TRY(mcp_stdio_request(*channel, "initialize", mcp_initialize_params(), std::chrono::seconds(30)));
  TRY(mcp_stdio_send(*channel, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  return McpClient{std::move(channel), {}, {}};
}

Result<McpClient> connect_http(const std::string& url) {
  McpHttpClient http = mcp_http_client_new(url, "");
  TRY(mcp_http_initialize(http));
  return McpClient{std::move(http), {}, {}};
}

// One round of our client on one transport; false when something failed.
template <class Connect>
bool ours(Connect connect, int connects, std::map<std::string, std::vector<double>>& out) {
  for (int i = 0; i < connects; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto client = connect();
    if (failed(client, "connect")) return false;
    out["connect"].push_back(micros_since(start));
  }
  auto client = connect();
  if (failed(client, "connect")) return false;
  const std::array<std::tuple<std::string, int, std::string, Json>, 2> calls{
      std::tuple{"small", kSmallCalls, "echo", Json{{"message", "ping"}}}, std::tuple{"large", kLargeCalls, "blob", Json::object()}};
  for (const auto& [work, count, tool, arguments] : calls) {
    for (int i = 0; i < count; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto answer = mcp_client_tools_call(*client, tool, arguments);
      out[work].push_back(micros_since(start));
      if (failed(answer, tool)) return false;
      if (answer->text.empty()) {
        fmt::print("{} answered no text\n", tool);
        return false;
      }
    }
  }
  return true;
}

// One round of the SDK's client on both transports; false when it failed.
bool sdk(const std::string& url, Samples& out) {
  std::string printed;
  ProcessSpec spec{kNode, {(kRoot / "bench/mcp_sdk_client.mjs").string(), kTests.string(), kServer.string(), url,
                           std::to_string(kConnectsStdio), std::to_string(kConnectsHttp), std::to_string(kSmallCalls),
                           std::to_string(kLargeCalls)}};
  spec.err = StdioMode::Inherit;
  if (auto child = process_spawn(spec)) (void)process_pump(*child, PumpOptions{.on_stdout = [&](std::string_view c) { printed.append(c); }});
  auto samples = json_parse(printed);
  if (!samples || !samples->is_object()) {
    fmt::print("the SDK client failed: {}\n", printed);
    return false;
  }
  for (const std::string& transport : kTransports)
    for (const std::string& work : kWorks)
      for (const Json& sample : samples->value(transport, Json::object()).value(work, Json::array()))
        out[transport][work].push_back(sample.get<double>());
  return true;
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
  if (!fs::exists(kTests / "node_modules/@modelcontextprotocol/sdk")) {
    fmt::print("the MCP SDK is not installed (make test installs the test peers); skipped\n");
    return 0;
  }
  const int port = free_port();
  ProcessSpec spec{kNode, {kServer.string(), kTests.string(), "http", std::to_string(port)}};
  spec.out = spec.err = StdioMode::Null;
  auto http_server = process_spawn(spec);
  if (!http_server || !port_open(port)) {
    fmt::print("the SDK server did not start\n");
    return 1;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);

  // Per round, so that the spread of single rounds shows beside the pooled medians.
  std::vector<Samples> our_rounds(kRounds), sdk_rounds(kRounds);
  for (int round = 0; round < kRounds; ++round) {
    if (!ours(connect_stdio, kConnectsStdio, our_rounds[round]["stdio"])) return 1;
    if (!ours([&] { return connect_http(url); }, kConnectsHttp, our_rounds[round]["http"])) return 1;
    if (!sdk(url, sdk_rounds[round])) return 1;
  }

  fmt::print("MCP client against the SDK's client, same lean SDK server, {} alternating rounds; median µs\n", kRounds);
  fmt::print("  (connect: {}+{} per round over stdio+HTTP; small: {} calls; 64 KiB: {} calls)\n", kConnectsStdio,
             kConnectsHttp, kSmallCalls, kLargeCalls);
  const std::map<std::string, std::string> labels{{"connect", "connect"}, {"small", "small call"}, {"large", "64 KiB result"}};
  for (const std::string& transport : kTransports) {
    for (const std::string& work : kWorks) {
      std::vector<double> our_all, sdk_all, ratios;
      for (int round = 0; round < kRounds; ++round) {
        const auto& o = our_rounds[round][transport][work];
        const auto& s = sdk_rounds[round][transport][work];
        our_all.insert(our_all.end(), o.begin(), o.end());
        sdk_all.insert(sdk_all.end(), s.begin(), s.end());
        ratios.push_back(median(o) / median(s));
      }
      const double ours_median = median(our_all), sdk_median = median(sdk_all);
      fmt::print("  {:<5} {:<14} ours {:9.1f}   SDK {:9.1f}   ratio ours/SDK {:.2f}  (rounds {:.2f}-{:.2f})\n", transport,
                 labels.at(work), ours_median, sdk_median, ours_median / sdk_median, *std::ranges::min_element(ratios),
                 *std::ranges::max_element(ratios));
    }
  }
  return 0;
}

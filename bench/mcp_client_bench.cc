// The user-server MCP client beside the MCP SDK's own client (bench/mcp_sdk_client.mjs), in the same run and
// against the same lean SDK server (bench/mcp_sdk_server.mjs), over stdio and over streamable HTTP on
// 127.0.0.1. Three kinds of work:
//   connect  start the server (stdio) or reach it (HTTP), initialize, notifications/initialized
//   small    tools/call "echo" of "ping", the answer rendered as the model reads it
//   64 KiB   tools/call "blob", whose answer carries 64 KiB of text
// The two clients take turns a batch at a time, the one that goes first changing with every round, after
// one untimed stdio connect of each that warms the files both servers load; so a busy machine weighs on
// both alike, down to a few seconds. Both stdio servers get the same environment: the SDK's client is
// told to pass its whole one, as the program passes the user's (a reference line shows the SDK's
// default of six variables, under which a server can start faster for reasons of its own).
// Prints the median of each side's samples over all rounds and the ratio ours/SDK (the goal: at most 1.0
// on every line), with the middle half of the single rounds' ratios beside it.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_engines/cli_child.h"
#include "mcp_client/mcp_user_servers.h"
#include "platform/process.h"

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {
constexpr int kRounds = 15;
// Per round and side.
constexpr int kConnectsStdio = 2;  // each starts a node process
constexpr int kConnectsHttp = 20;
constexpr int kSmallCalls = 100;
constexpr int kLargeCalls = 40;
const fs::path kRoot = fs::absolute(fs::path(__FILE__).parent_path().parent_path());
const fs::path kTests = kRoot / "tests";
const fs::path kServer = kRoot / "bench/mcp_sdk_server.mjs";
const std::string kNode = "/usr/bin/node";
const std::array<std::string, 2> kTransports{"stdio", "http"};
const std::array<std::string, 3> kWorks{"connect", "small", "large"};

struct Work {
  std::string transport, work;
  int count;
};
const std::array<Work, 6> kBatches{Work{"stdio", "connect", kConnectsStdio}, {"stdio", "small", kSmallCalls},
                                   {"stdio", "large", kLargeCalls},          {"http", "connect", kConnectsHttp},
                                   {"http", "small", kSmallCalls},           {"http", "large", kLargeCalls}};

// One round's samples of one side in µs, by transport and work.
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

// Our side: a connect per sample, and one kept connection per transport for the calls.
struct Ours {
  std::string url;
  std::map<std::string, McpClient> open;

  Result<McpClient> connect(const std::string& transport) { return transport == "stdio" ? connect_stdio() : connect_http(url); }

  // One batch; false when something failed.
  bool batch(const Work& work, std::vector<double>& out) {
    if (work.work == "connect") {
      for (int i = 0; i < work.count; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto client = connect(work.transport);
        if (failed(client, "connect")) return false;
        out.push_back(micros_since(start));
      }
      return true;
    }
    if (!open.contains(work.transport)) {
      auto client = connect(work.transport);
      if (failed(client, "connect")) return false;
      open.emplace(work.transport, std::move(*client));
    }
    const bool small = work.work == "small";
    const std::string tool = small ? "echo" : "blob";
    const Json arguments = small ? Json{{"message", "ping"}} : Json::object();
    for (int i = 0; i < work.count; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto answer = mcp_client_tools_call(open.at(work.transport), tool, arguments);
      out.push_back(micros_since(start));
      if (failed(answer, tool)) return false;
      if (answer->text.empty()) {
        fmt::print("{} answered no text\n", tool);
        return false;
      }
    }
    return true;
  }
};

// The SDK's side: its client, kept running, asked for one batch at a time.
struct Sdk {
  ChildProcess child;
  std::string pending;

  // One batch of the work on the transport ("stdio", "stdio-default-env" or "http"); false when it failed.
  bool batch(std::string_view work, std::string_view transport, int count, std::vector<double>& out) {
    const std::string line = fmt::format("{} {} {}\n", work, transport, count);
    if (failed(pipe_write_all(child.stdin_pipe().get(), line, [] { return false; }), "the SDK client")) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::size_t end = 0;
    while ((end = pending.find('\n')) == std::string::npos) {
      if (pipe_read_some(child.stdout_pipe().get(), pending, 1 << 20, deadline, CancelWake(nullptr)).end != PipeRead::Data) {
        fmt::print("the SDK client ended\n");
        return false;
      }
    }
    auto samples = json_parse(std::string_view(pending).substr(0, end));
    pending.erase(0, end + 1);
    if (!samples || !samples->is_array()) {
      fmt::print("the SDK client failed: {}\n", samples ? samples->dump() : "unreadable answer");
      return false;
    }
    for (const Json& sample : *samples) out.push_back(sample.get<double>());
    return true;
  }
};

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
  Ours ours{fmt::format("http://127.0.0.1:{}/mcp", port), {}};
  ProcessSpec sdk_spec{kNode, {(kRoot / "bench/mcp_sdk_client.mjs").string(), kTests.string(), kServer.string(), ours.url}};
  sdk_spec.in = StdioMode::Pipe;
  sdk_spec.err = StdioMode::Inherit;
  auto sdk_child = process_spawn(sdk_spec);
  if (failed(sdk_child, "the SDK client")) return 1;
  Sdk sdk{std::move(*sdk_child), {}};

  std::vector<Samples> our_rounds(kRounds), sdk_rounds(kRounds);
  std::vector<double> sdk_default_env;  // the SDK's stdio connects with its default environment
  std::vector<double> warm;
  if (!ours.batch(kBatches[0], warm) || !sdk.batch("connect", "stdio", 1, warm)) return 1;
  for (int round = 0; round < kRounds; ++round) {
    for (const Work& work : kBatches) {
      auto our_batch = [&] { return ours.batch(work, our_rounds[round][work.transport][work.work]); };
      auto sdk_batch = [&] {
        return sdk.batch(work.work, work.transport, work.count, sdk_rounds[round][work.transport][work.work]);
      };
      if (!(round % 2 == 0 ? our_batch() && sdk_batch() : sdk_batch() && our_batch())) return 1;
      if (work.transport == "stdio" && work.work == "connect" &&
          !sdk.batch("connect", "stdio-default-env", work.count, sdk_default_env))
        return 1;
    }
  }

  fmt::print("MCP client against the SDK's client, same lean SDK server and environment, {} alternating rounds; median µs\n",
             kRounds);
  fmt::print("  (per round and side, connect: {} over stdio, {} over HTTP; small: {} calls; 64 KiB: {} calls)\n",
             kConnectsStdio, kConnectsHttp, kSmallCalls, kLargeCalls);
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
      fmt::print("  {:<5} {:<14} ours {:9.1f}   SDK {:9.1f}   ratio ours/SDK {:.2f}  (middle half of rounds {:.2f}-{:.2f})\n",
                 transport, labels.at(work), ours_median, sdk_median, ours_median / sdk_median, percentile(ratios, 0.25),
                 percentile(ratios, 0.75));
    }
    if (transport == "stdio")
      fmt::print("        (reference: SDK connect, its server given the SDK's default six variables only: {:.1f})\n",
                 median(sdk_default_env));
  }
  return 0;
}

// The service client beside plain reference clients, against the fake of the maker's service on
// 127.0.0.1, in the same run: 2,000 account-summary requests through remote_request beside Python's
// http.client over one kept-alive connection (goal: at most 1.1x), and connector tools/call requests
// through our connector beside the MCP SDK's client (goal: at most 1.0x). Prints both ratios.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cloud/connector.h"
#include "cloud/remote.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "storage/secret_store.h"

namespace fs = std::filesystem;

namespace {
// Both counts also go to the reference clients as an argument, so the two sides of each ratio make
// the same number of calls.
constexpr int kSummaries = 2000;
constexpr int kToolCalls = 300;

// Reads a byte at a time, so nothing after the newline is taken from the pipe. It stops at a
// newline, at end of file, on a read error, or when no byte comes within timeout_ms, and returns
// what it has without the newline; the result may be empty or cut short. The timeout covers each
// wait for a byte, not the whole line.
std::string read_line(int fd, int timeout_ms = 10000) {
  std::string line;
  char c = 0;
  for (pollfd one{fd, POLLIN, 0}; ::poll(&one, 1, timeout_ms) > 0 && ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

// Runs a reference client that prints its elapsed seconds; -1 when it failed.
double reference_seconds(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec{program, std::move(args)};
  spec.err = StdioMode::Null;
  auto child = process_spawn(spec);
  if (!child) return -1;
  // The client prints only when all its calls are done, so the wait is ten minutes instead of the
  // default ten seconds.
  std::string out = read_line(child->stdout_pipe().get(), 600000);
  child->wait();
  // stod throws on empty or non-numeric text, which is what a client that died early leaves; that
  // becomes -1, and the callers then print a ratio of 0.00.
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

// Signs in for a token of its own before its clock starts, so neither the sign-in nor the
// interpreter's start-up is counted. Each response is read to its end because http.client can't
// send the next request on the same connection before that.
constexpr const char* kPythonSummaries = R"(
import http.client, json, sys, time, urllib.parse
base, count = sys.argv[1], int(sys.argv[2])
u = urllib.parse.urlsplit(base)
c = http.client.HTTPConnection(u.hostname, u.port)
c.request("POST", "/auth/login", json.dumps({"email": "ada@example.com", "password": "correct horse"}), {"Content-Type": "application/json"})
token = json.loads(c.getresponse().read())["accessToken"]
start = time.perf_counter()
for _ in range(count):
    c.request("GET", "/api/agent/account", headers={"Authorization": "Bearer " + token})
    json.loads(c.getresponse().read())
print(time.perf_counter() - start)
)";
}  // namespace

int main(int, char** argv) {
  // The fake service is looked for beside this executable, while the node script is found through
  // the source path fixed at compile time, so the source tree must still be there at run time.
  const fs::path here = fs::canonical(fs::path(argv[0])).parent_path();
  const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  if (!secret_store_use_private_keyring()) {
    fmt::print("no private keyring\n");
    return 1;
  }
  ProcessSpec spec{(here / "fake-kestrova").string(), {"1000000"}};
  spec.in = StdioMode::Pipe;
  spec.err = StdioMode::Null;
  auto service = process_spawn(spec);
  if (!service) {
    fmt::print("cannot start the fake service: {}\n", service.error().message);
    return 1;
  }
  // The first line the service prints is used as its base address, so this read also waits for it
  // to start.
  const std::string base = read_line(service->stdout_pipe().get());
  HttpClient http = *http_client_new({"KestrovaAgentDesktop/0.1.2", 15000});
  RemoteClient client(base, http);
  auto login = remote_post_json(client, "/auth/login", Json{{"email", "ada@example.com"}, {"password", "correct horse"}});
  // The message shows the HTTP status when the service answered but no tokens could be applied,
  // and the error text when the request itself failed.
  if (!login || !login_tokens_apply(client, login->value)) {
    fmt::print("cannot sign in at {}: {}\n", base, login ? std::to_string(login->status) : login.error().message);
    return 1;
  }

  // The clock starts after the sign-in, as in the Python script.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSummaries; ++i)
    if (auto r = remote_request(client, RemoteRequest{.path = "/api/agent/account"}); !r) {
      fmt::print("account summary failed: {}\n", r.error().message);
      return 1;
    }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The reference starts only once our loop has ended, so the two don't compete for the service or
  // the processor.
  const double python = reference_seconds("/usr/bin/python3", {"-c", kPythonSummaries, base, std::to_string(kSummaries)});
  fmt::print("account summary x{}: ours {:.3f} s, python http.client {:.3f} s, ratio ours/python {:.2f} (goal <= 1.1)\n",
             kSummaries, ours, python, python > 0 ? ours / python : 0.0);

  // The connector's own token, taken through its sign-in as the program takes it: the service refuses the
  // account's token there. The browser's part is played by a thread that follows the opened address's
  // redirects to the loopback callback.
  ConnectorState connector(base, http);
  // Filled by the host callback below, so it must outlive the connect flow.
  std::vector<std::thread> browser;
  const BrowserHost host{[&](const std::string& url) -> Result<void> {
                           // The request runs on a thread so that the callback can return at once
                           // and let the flow go on to its loopback callback. The address and the
                           // client are captured by value because the thread can outlive the
                           // callback's reference.
                           browser.emplace_back([url, http] {
                             (void)http_send(http, HttpRequest{.url = url, .timeout_ms = 10000, .follow_redirects = true});
                           });
                           return {};
                         },
                         {}};
  auto connected = connector_connect_flow(client, connector, {}, host, std::chrono::seconds(20));
  // Joined before the error check: destroying a thread that is still joinable would end the
  // program on the early return.
  for (std::thread& thread : browser) thread.join();
  // A failed flow passes its error on here, so the single check below covers both the sign-in and
  // the token.
  auto access = connected ? connector_access_token(connector) : Result<std::string>(std::unexpected(connected.error()));
  if (!access) {
    fmt::print("cannot connect the connector at {}: {}\n", base, access.error().message);
    return 1;
  }
  const std::string token = *access;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kToolCalls; ++i)
    if (auto r = connector_tool_call(connector, "tessal_generate_image", Json{{"prompt", "a fox"}}); !r) {
      fmt::print("tool call failed: {}\n", r.error());
      return 1;
    }
  const double ours_calls = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The SDK client gets the very token our connector used, and the same tool name and call count.
  const double sdk = reference_seconds("/usr/bin/node", {(root / "bench" / "mcp_sdk_call.mjs").string(), base + "/mcp", token,
                                                         "tessal_generate_image", std::to_string(kToolCalls)});
  fmt::print("connector tools/call x{}: ours {:.3f} s, MCP SDK client {:.3f} s, ratio ours/sdk {:.2f} (goal <= 1.0)\n",
             kToolCalls, ours_calls, sdk, sdk > 0 ? ours_calls / sdk : 0.0);
  // Closing our end gives the service end of file on its standard input; wait then blocks until it
  // has exited.
  service->stdin_pipe().reset();
  service->wait();
  return 0;
}

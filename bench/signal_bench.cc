// "send" round trips through our signal-cli daemon connection against a stand-in whose answer costs a few
// microseconds: this program itself, started as signal-cli with the daemon's arguments, answering each
// line JSON-RPC request at once with a timestamp (the same wire format as signal-cli's daemon over TCP on
// 127.0.0.1). Beside ours, two reference clients send the same requests to their own copy of the stand-in:
// a bare blocking socket in C++ (build the line, write it, read the answer line, parse it: the least any
// client can do) and a Python socket, the reference of the earlier runs. 2,000 sends on each side, one
// after another, in five rounds of 400 that take turns, each round after a few untimed sends. Prints each
// side's time per send, the program's own time per send (ours less the bare client's: the daemon
// connection's reader thread and hand-over), the stand-in's own time per answer, and the ratio to the
// Python client (goal: at most 1.2).
//
//     build-bench/signal_bench
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "platform/process.h"
#include "signal/signal_daemon.h"

namespace fs = std::filesystem;

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kSendsPerRound = 400;
constexpr int kWarmUp = 50;  // untimed sends first on each side: connections and caches warm

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The stand-in: listens where the daemon's "--tcp" argument says, takes one connection and answers every
// request line with a result that carries the request's id. On its standard error, when the connection
// ends, the mean time in microseconds it spent per answer.
int stand_in(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  const int port = std::stoi(std::string(address.substr(colon + 1)));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) return 1;
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return 1;
  std::string buffer;
  Clock::duration busy{};
  long answers = 0;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    const auto start = Clock::now();
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::string out;
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      const std::string_view line(buffer.data(), end);
      const std::size_t at = line.find("\"id\":");
      std::string_view id = "null";
      if (at != std::string_view::npos) {
        id = line.substr(at + 5);
        id = id.substr(0, id.find_first_of(",}"));
      }
      out += fmt::format(R"({{"jsonrpc":"2.0","result":{{"timestamp":{}}},"id":{}}})", 1700000000000 + answers, id);
      out += '\n';
      ++answers;
    }
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    busy += Clock::now() - start;
  }
  std::fprintf(stderr, "%.3f\n", answers ? std::chrono::duration<double, std::micro>(busy).count() / answers : 0.0);
  ::close(fd);
  return 0;
}

std::string read_line(int fd, int timeout_ms) {
  std::string line;
  char c = 0;
  for (pollfd one{fd, POLLIN, 0}; ::poll(&one, 1, timeout_ms) > 0 && ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

// The stand-in started on a free port, as our daemon connection starts signal-cli; stopped when dropped.
struct StandIn {
  int port = free_port();
  Result<ChildProcess> child = process_spawn(ProcessSpec{.program = fs::canonical("/proc/self/exe").string(),
                                                    .args = {"--config", "unused", "daemon", "--tcp",
                                                             fmt::format("127.0.0.1:{}", port)},
                                                    .in = StdioMode::Null,
                                                    .out = StdioMode::Null,
                                                    .err = StdioMode::Pipe});
  int connect() const {
    for (int i = 0; i < 400; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
      ::close(fd);
      ::usleep(10'000);
    }
    return -1;
  }
};

// The Python reference: a plain socket and a file reader on it, the same request lines.
constexpr const char* kPython = R"(
import json, socket, sys, time
port, count, warm = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
for _ in range(400):
    try:
        conn = socket.create_connection(("127.0.0.1", port)); break
    except OSError:
        time.sleep(0.01)
reader = conn.makefile("rb")
for i in range(1, warm + count + 1):
    if i == warm + 1: start = time.perf_counter()
    conn.sendall((json.dumps({"id": i, "jsonrpc": "2.0", "method": "send", "params": {"message": "hi", "recipient": ["+15550000002"]}}, separators=(",", ":")) + "\n").encode())
    json.loads(reader.readline())["result"]["timestamp"]
print(time.perf_counter() - start)
)";

double python_seconds(int sends) {
  auto python = program_find_on_path("python3");
  if (!python) return -1;
  StandIn standin;
  if (!standin.child) return -1;
  ProcessSpec spec{python->string(), {"-c", kPython, std::to_string(standin.port), std::to_string(sends), std::to_string(kWarmUp)}};
  spec.err = StdioMode::Null;
  auto client = process_spawn(spec);
  if (!client) return -1;
  const std::string out = read_line(client->stdout_pipe().get(), 600'000);
  client->wait();
  standin.child->wait();
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

// The bare client; also reads the stand-in's own time per answer into `answer_us`.
double bare_seconds(int sends, double& answer_us) {
  StandIn standin;
  if (!standin.child) return -1;
  const int fd = standin.connect();
  if (fd < 0) return -1;
  std::string buffer;
  auto call = [&](int id) {
    const Json params{{"message", "hi"}, {"recipient", Json::array({"+15550000002"})}};
    const std::string line =
        json_dump(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "send"}, {"params", params}}) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    char chunk[4096];
    std::size_t end;
    while ((end = buffer.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const Json answer = json_parse(std::string_view(buffer).substr(0, end)).value_or(Json());
    buffer.erase(0, end + 1);
    return answer.contains("result") && answer["result"].contains("timestamp");
  };
  bool ok = true;
  for (int i = 1; i <= kWarmUp && ok; ++i) ok = call(i);
  const auto start = Clock::now();
  for (int i = 1; i <= sends && ok; ++i) ok = call(kWarmUp + i);
  const double seconds = ok ? seconds_since(start) : -1;
  ::close(fd);
  const std::string busy = read_line(standin.child->stderr_pipe().get(), 10'000);
  standin.child->wait();
  answer_us = busy.empty() ? -1 : std::stod(busy);
  return seconds;
}

double ours_seconds(int sends) {
  const fs::path work = fs::temp_directory_path() / fmt::format("signal-bench-{}", ::getpid());
  fs::create_directories(signal_cli_dir(work));
  fs::copy_file("/proc/self/exe", signal_cli_dir(work) / "signal-cli", fs::copy_options::overwrite_existing);
  fs::permissions(signal_cli_dir(work) / "signal-cli", fs::perms(0755));
  double seconds = -1;
  if (auto daemon = signal_daemon_start(work, std::nullopt)) {
    const Json params{{"message", "hi"}, {"recipient", Json::array({"+15550000002"})}};
    bool ok = true;
    for (int i = 0; i < kWarmUp && ok; ++i) ok = signal_rpc_call(*daemon, "send", params, kSignalSendTimeout).has_value();
    const auto start = Clock::now();
    for (int i = 0; i < sends && ok; ++i) ok = signal_rpc_call(*daemon, "send", params, kSignalSendTimeout).has_value();
    if (ok) seconds = seconds_since(start);
    signal_daemon_stop();
  } else {
    fmt::print("our daemon did not start: {}\n", daemon.error());
  }
  fs::remove_all(work);
  return seconds;
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--tcp") == 0) return stand_in(argv[i + 1]);
  double ours = 0, bare = 0, python = 0, answer_us = 0;
  for (int round = 0; round < kRounds; ++round) {
    double answer = 0;
    const double a = ours_seconds(kSendsPerRound);
    const double b = bare_seconds(kSendsPerRound, answer);
    const double c = python_seconds(kSendsPerRound);
    if (a <= 0 || b <= 0 || c <= 0) {
      fmt::print("signal send round trips: round {} failed (ours {:.3f} s, bare client {:.3f} s, Python client {:.3f} s)\n",
                 round + 1, a, b, c);
      return 1;
    }
    ours += a;
    bare += b;
    python += c;
    answer_us += answer / kRounds;
  }
  const int sends = kRounds * kSendsPerRound;
  const double per = 1e6 / sends;
  fmt::print("signal send round trips against a stand-in that answers in {:.1f} us: {} sends, ours {:.1f} us each, a bare "
             "C++ socket client {:.1f} us, a Python socket client {:.1f} us\n",
             answer_us, sends, ours * per, bare * per, python * per);
  fmt::print("our own time per send (ours less the bare client): {:.1f} us; ratio to the bare client {:.2f}, to the "
             "Python client {:.2f} (goal at most 1.2)\n",
             (ours - bare) * per, ours / bare, ours / python);
  return 0;
}

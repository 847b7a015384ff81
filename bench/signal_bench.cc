// "send" round trips through our signal-cli daemon connection beside a reference client (a Python socket
// speaking the same line JSON-RPC), each against its own copy of the signal-cli stand-in on 127.0.0.1, in
// the same run: 2,000 sends one after another, in five rounds of 400 that take turns, so that a change in
// the machine's speed during the run weighs on both sides alike; each round starts with a few untimed sends. Goal: at most 1.2x. Prints the ratio.
//
//     build-bench/signal_bench   (run from anywhere; the stand-in is found beside the build folder)
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "signal/signal_daemon.h"

namespace fs = std::filesystem;

namespace {
constexpr int kRounds = 5;
constexpr int kSendsPerRound = 400;
constexpr int kWarmUp = 50;  // untimed sends first on each side: connections and caches warm

// The stand-in of the test support, found from the program's own folder (build-bench/ lies in the tree).
fs::path fake_program() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "tests" / "support" / "fake_signal_cli.py";
}

std::string read_line(int fd, int timeout_ms) {
  std::string line;
  char c = 0;
  for (pollfd one{fd, POLLIN, 0}; ::poll(&one, 1, timeout_ms) > 0 && ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

// Starts its own stand-in on a free port and times the same sends over a plain socket.
constexpr const char* kReference = R"(
import json, os, socket, subprocess, sys, tempfile, time
fake, count, warm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with tempfile.TemporaryDirectory() as work:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    child = subprocess.Popen([sys.executable, fake, "--config", os.path.join(work, "data"), "daemon", "--tcp", "127.0.0.1:%d" % port])
    for _ in range(400):
        try:
            conn = socket.create_connection(("127.0.0.1", port)); break
        except OSError:
            time.sleep(0.05)
    reader = conn.makefile("rb")
    for i in range(1, warm + count + 1):
        if i == warm + 1: start = time.perf_counter()
        conn.sendall((json.dumps({"id": i, "jsonrpc": "2.0", "method": "send", "params": {"message": "hi", "recipient": ["+15550000002"]}}, separators=(",", ":")) + "\n").encode())
        json.loads(reader.readline())["result"]["timestamp"]
    print(time.perf_counter() - start)
    child.kill(); child.wait()
)";

double reference_seconds(const fs::path& fake, int sends) {
  auto python = program_find_on_path("python3");
  if (!python) return -1;
  ProcessSpec spec{python->string(), {"-c", kReference, fake.string(), std::to_string(sends), std::to_string(kWarmUp)}};
  spec.err = StdioMode::Null;
  auto child = process_spawn(spec);
  if (!child) return -1;
  const std::string out = read_line(child->stdout_pipe().get(), 600'000);
  child->wait();
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

double ours_seconds(const fs::path& fake, int sends) {
  const fs::path work = fs::temp_directory_path() / fmt::format("signal-bench-{}", ::getpid());
  fs::create_directories(signal_cli_dir(work));
  fs::copy_file(fake, signal_cli_dir(work) / "signal-cli", fs::copy_options::overwrite_existing);
  fs::permissions(signal_cli_dir(work) / "signal-cli", fs::perms(0755));
  double seconds = -1;
  if (auto daemon = signal_daemon_start(work, std::nullopt)) {
    const Json params{{"message", "hi"}, {"recipient", Json::array({"+15550000002"})}};
    bool ok = true;
    for (int i = 0; i < kWarmUp && ok; ++i) ok = signal_rpc_call(*daemon, "send", params, kSignalSendTimeout).has_value();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < sends && ok; ++i) ok = signal_rpc_call(*daemon, "send", params, kSignalSendTimeout).has_value();
    if (ok) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    signal_daemon_stop();
  } else {
    fmt::print("our daemon did not start: {}\n", daemon.error());
  }
  fs::remove_all(work);
  return seconds;
}
}  // namespace

int main() {
  const fs::path fake = fake_program();
  double ours = 0, reference = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double a = ours_seconds(fake, kSendsPerRound);
    const double b = reference_seconds(fake, kSendsPerRound);
    if (a <= 0 || b <= 0) {
      fmt::print("signal send round trips: round {} failed (ours {:.3f} s, reference {:.3f} s)\n", round + 1, a, b);
      return 1;
    }
    ours += a;
    reference += b;
  }
  const int sends = kRounds * kSendsPerRound;
  fmt::print("signal send round trips: {} sends, ours {:.1f} us each, reference {:.1f} us each\n", sends,
             ours * 1e6 / sends, reference * 1e6 / sends);
  fmt::print("ratio: {:.2f} (goal at most 1.2)\n", ours / reference);
  return 0;
}

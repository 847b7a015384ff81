// A whole native turn against a model server that answers after a fixed 20 ms.
//
// The session holds 1,000 stored messages; every turn makes one tool call (the model asks for a tool,
// then answers), so a turn is two model requests, a tool call and four stored rows. The server runs in
// this process on 127.0.0.1 and measures how long it holds each request, from having all of it to
// starting to write the answer: its own parse of the request and its answer, then the fixed sleep. The
// benchmark prints the median turn time, the median time the turn spent waiting on the server, of it the
// server's own parse and the nominal sleep, our share (turn less wait) with the CPU time the turn's
// thread used (which the machine's other work does not inflate), and the ratio: our own share
// of a turn should stay small beside the model's (under 5 ms, a ratio of at most 1.1). The rows each turn
// adds stay, as they do for a user, so the session grows from 1,000 to 1,160 messages over the 40 turns.
// The session's conversation is kept in memory between its turns; the second benchmark drops it before
// each turn, as for the first turn of a session after the program starts. The tool the model asks for in
// those two is one the program does not have (the call ends at once in an error); the third asks for a
// real one, read_file on a small file of the session's folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/agents.h"
#include "app/app_core.h"
#include "desktop/app_setup.h"
#include "models/blocks.h"
#include "models/history_cache.h"
#include "platform/json.h"
#include "storage/secret_store.h"
#include "storage/sessions_store.h"
#include "storage/settings_store.h"
#include "turn/turn.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kModelDelay = std::chrono::milliseconds(20);
constexpr int kStoredMessages = 1000;
constexpr int kTurns = 40;
constexpr int kRequestsPerTurn = 2;

// A keep-alive HTTP/1.1 server that answers chat completions after kModelDelay: a call of `tool` with
// `arguments` when the last message is not a tool result, else a text. It adds up the time it holds
// requests and, of it, the time it spends parsing them and making its answer.
class SlowModelServer {
 public:
  SlowModelServer(std::string tool, std::string arguments) : tool_(std::move(tool)), arguments_(std::move(arguments)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("bench server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowModelServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard hold(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : workers_) t.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  Clock::duration held() const { return Clock::duration(held_.load()); }
  Clock::duration parsing() const { return Clock::duration(parsing_.load()); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard hold(mu_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    while (serve_one(fd, buffer)) {
    }
    ::close(fd);
  }

  static bool read_more(int fd, std::string& buffer) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Reads one request and answers it; false when the connection is done.
  bool serve_one(int fd, std::string& buffer) {
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, buffer)) return false;
    std::string headers = buffer.substr(0, header_end);
    for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = headers.find("content-length:");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(headers.substr(at + 15));
    while (buffer.size() < header_end + 4 + length)
      if (!read_more(fd, buffer)) return false;
    const auto start = Clock::now();
    const std::string body = answer(buffer.substr(header_end + 4, length));
    buffer.erase(0, header_end + 4 + length);
    parsing_ += (Clock::now() - start).count();
    std::this_thread::sleep_for(kModelDelay);
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    held_ += (Clock::now() - start).count();
    return ::write(fd, response.data(), response.size()) == static_cast<ssize_t>(response.size());
  }

  std::string answer(const std::string& request) const {
    const Json body = json_parse(request).value_or(Json());
    const bool after_tool = body.contains("messages") && !body["messages"].empty() && body["messages"].back()["role"] == "tool";
    Json message = {{"role", "assistant"}, {"content", after_tool ? "Done." : "Checking."}};
    if (!after_tool)
      message["tool_calls"] = Json::array(
          {Json{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", tool_}, {"arguments", arguments_}}}}});
    return json_dump(Json{{"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                          {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 20}}}});
  }

  const std::string tool_, arguments_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::rep> held_{0};
  std::atomic<Clock::rep> parsing_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> connections_;   // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
};

// A session of 1,000 messages in the shape a native engine stores them.
void history_fill(Db& db, const std::string& session_id) {
  for (int i = 0; i < kStoredMessages / 4; ++i) {
    const std::string n = std::to_string(i);
    (void)db_message_insert(db, session_id, "user", "Question number " + n + " about the project build", std::nullopt);
    (void)db_message_insert(db, session_id, "assistant", "Let me look.",
                            blocks_payload_encode({TextBlock{"Let me look."}, ToolUseBlock{"c" + n, "grep", Json{{"pattern", "TODO"}}}}));
    (void)db_message_insert(db, session_id, "tool", "grep: TODO",
                            blocks_payload_encode({ToolResultBlock{"c" + n, std::string(400, 'r'), false}}));
    (void)db_message_insert(db, session_id, "assistant", std::string(300, 'a'), blocks_payload_encode({TextBlock{std::string(300, 'a')}}));
  }
}

// The CPU time the calling thread has used: the turn's own work, whatever else the machine runs.
Clock::duration thread_cpu() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::duration<double, std::milli> median(std::vector<Clock::duration> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

enum class TurnKind { Kept, ReadAnew, FileRead };

void native_turns(benchmark::State& state, TurnKind kind) {
  if (!secret_store_use_private_keyring()) state.SkipWithError("no private keyring");
  std::string dir_template = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(dir_template.data());
  const bool reads = kind == TurnKind::FileRead;
  SlowModelServer server(reads ? "read_file" : "lookup", reads ? R"({"path":"notes.txt"})" : R"({"q":1})");
  AppCoreRef core = *setup_app(dir, SetupOptions{.service_base_url = "http://127.0.0.1:9"});
  AppConfig config = app_config_default();
  config.openai = OpenAiConfig{server.base_url(), "bench-model"};
  (void)config_save(*core->db, config);
  const Agent agent = *agent_upsert(*core->db, core->workspace_dir, std::nullopt, AgentInput{.name = "Ada", .priority = {"openai"}});
  // The session's folder, with the small file the model reads in the third benchmark.
  const std::filesystem::path folder = dir / "project";
  std::filesystem::create_directories(folder);
  {
    std::FILE* notes = std::fopen((folder / "notes.txt").c_str(), "w");
    for (int i = 1; i <= 40; ++i) std::fprintf(notes, "Line %d of the build notes: nothing to do here.\n", i);
    std::fclose(notes);
  }
  Session session{.id = "bench", .title = "Bench", .engine = "openai", .workdir = folder.string(), .agent_id = agent.id};
  (void)db_session_insert(*core->db, session);
  history_fill(*core->db, session.id);

  std::vector<Clock::duration> turns, waits, parses, cpus;
  for (auto _ : state) {
    const Clock::duration held_before = server.held(), parsed_before = server.parsing();
    if (kind == TurnKind::ReadAnew) {
      if (auto histories = core->histories.lock()) (*histories)->clear();
    }
    const auto start = Clock::now();
    const auto cpu_start = thread_cpu();
    auto answer = run_turn(core, session.id, "Please check the build", {}, nullptr, true);
    turns.push_back(Clock::now() - start);
    cpus.push_back(thread_cpu() - cpu_start);
    waits.push_back(server.held() - held_before);
    parses.push_back(server.parsing() - parsed_before);
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
  if (reads) {
    // The tool really ran: its result, the file's first line, is the session's last tool row.
    const auto rows = db_messages_after(*core->db, session.id, 0);
    const bool read = rows && std::ranges::any_of(*rows, [](const StoredMessage& m) {
      return m.role == "tool" && (m.content + (m.payload ? json_dump(*m.payload) : "")).find("Line 1 of the build notes") != std::string::npos;
    });
    if (!read) state.SkipWithError("the file was not read");
  }
  const auto turn = median(turns), wait = median(waits), parse = median(parses), cpu = median(cpus);
  const std::chrono::duration<double, std::milli> sleep = kRequestsPerTurn * kModelDelay;
  const char* what = kind == TurnKind::Kept       ? "kept conversation, unknown tool"
                     : kind == TurnKind::ReadAnew ? "conversation read anew, unknown tool"
                                                  : "kept conversation, read_file of a small file";
  std::printf("%s: median turn %.2f ms; waiting on the server %.2f ms (its nominal sleep %.0f ms, its own parse and "
              "answer %.2f ms); our share %.2f ms (the turn's thread on the CPU %.2f ms), ratio %.3f (goal: share under %d ms, "
              "ratio at most 1.1)\n",
              what, turn.count(), wait.count(), sleep.count(), parse.count(), (turn - wait).count(), cpu.count(),
              turn / wait, kind == TurnKind::ReadAnew ? 8 : 5);
  state.counters["turn_ms"] = turn.count();
  state.counters["share_ms"] = (turn - wait).count();
  state.counters["server_ms"] = wait.count();
  state.counters["server_parse_ms"] = parse.count();
  state.counters["sleep_ms"] = sleep.count();
  state.counters["cpu_ms"] = cpu.count();
  state.counters["ratio"] = turn / wait;
  core.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
void BM_NativeTurn(benchmark::State& state) { native_turns(state, TurnKind::Kept); }
void BM_NativeTurnFirstAfterStart(benchmark::State& state) { native_turns(state, TurnKind::ReadAnew); }
void BM_NativeTurnFileRead(benchmark::State& state) { native_turns(state, TurnKind::FileRead); }
BENCHMARK(BM_NativeTurn)->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeTurnFirstAfterStart)->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeTurnFileRead)->Iterations(kTurns)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();

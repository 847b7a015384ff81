// The cloud bundle beside plain references, in the same run:
//   move: gathering, writing and sealing 10,000 sessions holding 200,000 messages, beside `sqlite3 -json`
//         printing the same rows (goal: at most 2x);
//   seal: sealing throughput beside `openssl speed -evp aes-256-gcm` (goal: at least 0.8x);
//   pull back: applying that bundle to an empty data folder, beside the same inserts through raw SQLite
//         on a connection with the program's settings, each message committed on its own as the pull
//         back commits it (goal: at most 1.5x).
// Prints the three ratios, each as soon as it is known.
//
//     build-bench/cloud_bench
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/app_core.h"
#include "cloud/bundle.h"
#include "cloud/cloud.h"
#include "platform/process.h"
#include "platform/text.h"
#include "storage/schema.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 20;

// The bytes per second of openssl speed's result line for AES-256-GCM ("aes-256-gcm  1234567.89k", in
// thousands of bytes), or 0 when the output holds none. Its "Doing AES-256-GCM ops ..." lines are not it.
double openssl_speed_rate(const std::string& output) {
  const std::string lower = to_lower_ascii(output);
  constexpr std::string_view kName = "aes-256-gcm";
  for (std::size_t at = lower.find(kName); at != std::string::npos; at = lower.find(kName, at + 1)) {
    std::size_t pos = at + kName.size();
    const std::size_t blanks = pos;
    while (pos < lower.size() && std::isspace(static_cast<unsigned char>(lower[pos]))) ++pos;
    const std::size_t digits = pos;
    while (pos < lower.size() && (std::isdigit(static_cast<unsigned char>(lower[pos])) || lower[pos] == '.')) ++pos;
    if (digits == blanks || pos == digits || pos >= lower.size() || lower[pos] != 'k') continue;
    return std::strtod(lower.c_str() + digits, nullptr) * 1000;
  }
  return 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the program prints on its standard output, read to the end.
std::string run_output(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec{program, std::move(args)};
  spec.err = StdioMode::Null;
  auto child = process_spawn(spec);
  if (!child) return {};
  std::string out;
  while (pipe_read_some(child->stdout_pipe().get(), out, 1 << 20, Clock::time_point::max(), CancelWake(nullptr)).end ==
         PipeRead::Data) {
  }
  child->wait();
  return out;
}

// The two insert statements of a pull back on a raw connection: the bench's source data is written
// with them, and the reference times them.
struct RawInserts {
  sqlite3* db = nullptr;
  sqlite3_stmt* session = nullptr;
  sqlite3_stmt* message = nullptr;

  explicit RawInserts(const fs::path& file) {
    sqlite3_open(file.c_str(), &db);
    // The program's own connection settings: the journal mode is kept in the file (db_open set it), the
    // rest belongs to each connection, the commit's sync setting among them.
    sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO sessions(id, title, engine, model, workdir, origin, origin_key, external_id, "
                       "permission_mode, created_at, updated_at, agent_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                       -1, &session, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO messages(session_id, role, content, payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                       -1, &message, nullptr);
  }
  ~RawInserts() {
    sqlite3_finalize(session);
    sqlite3_finalize(message);
    sqlite3_close(db);
  }
  void insert(const SessionEntry& entry) {
    const Session& s = entry.session;
    sqlite3_bind_text(session, 1, s.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(session, 2, s.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(session, 3, s.engine.c_str(), -1, SQLITE_TRANSIENT);
    for (int i = 4; i <= 5; ++i) sqlite3_bind_null(session, i);
    sqlite3_bind_text(session, 6, s.origin.c_str(), -1, SQLITE_TRANSIENT);
    for (int i = 7; i <= 8; ++i) sqlite3_bind_null(session, i);
    sqlite3_bind_text(session, 9, s.permission_mode.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(session, 10, s.created_at);
    sqlite3_bind_int64(session, 11, s.updated_at);
    sqlite3_bind_null(session, 12);
    sqlite3_step(session);
    sqlite3_reset(session);
    for (const MessageEntry& m : entry.messages) {
      const std::string payload = m.payload ? m.payload->dump() : std::string();
      sqlite3_bind_text(message, 1, s.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 2, m.role.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 3, m.content.c_str(), -1, SQLITE_TRANSIENT);
      if (m.payload) {
        sqlite3_bind_text(message, 4, payload.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(message, 4);
      }
      sqlite3_bind_int64(message, 5, m.created_at);
      sqlite3_step(message);
      sqlite3_reset(message);
    }
  }
};

// The source data folder: 10,000 sessions of 20 messages each, written in one transaction (not timed).
void fill(const fs::path& dir) {
  RawInserts raw(dir / "agent.db");
  sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
  for (int s = 0; s < kSessions; ++s) {
    SessionEntry entry;
    entry.session = Session{.id = fmt::format("s{:05}", s), .title = fmt::format("Session {}", s), .engine = "native",
                            .origin = "desktop", .permission_mode = "acceptEdits", .created_at = s, .updated_at = s};
    for (int m = 0; m < kMessagesPerSession; ++m)
      entry.messages.push_back({m % 2 ? "assistant" : "user",
                                fmt::format("A message of ordinary length about the task at hand, number {}.", m),
                                Json{{"tokens", m}}, m});
    raw.insert(entry);
  }
  sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
}

std::shared_ptr<AppCore> core_on(const fs::path& dir) {
  auto core = std::make_shared<AppCore>();
  core->data_dir = dir;
  core->workspace_dir = dir / "workspace";
  core->db = db_open(dir).value();
  return core;
}
}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("corvane-cloud-bench-{}", ::getpid());
  fs::create_directories(root / "from");
  fs::create_directories(root / "to");
  fs::create_directories(root / "raw");
  auto from = core_on(root / "from");
  fill(root / "from");

  // The move: gather, write, seal; beside sqlite3 printing the same rows as JSON.
  auto start = Clock::now();
  const Bundle bundle = cloud_bundle_gather(*from, Selection{.sessions = true}).value();
  const double gathered = seconds_since(start);
  const std::string text = bundle_write_compact(bundle).value();
  const double written = seconds_since(start);
  const Aes256Key key = bundle_key_new().value();
  const std::string sealed = bundle_seal(text, key).value();
  const double move = seconds_since(start);
  start = Clock::now();
  const std::string dumped = run_output(
      "/usr/bin/sqlite3", {"-json", (root / "from" / "agent.db").string(),
                           "SELECT * FROM sessions ORDER BY updated_at DESC; SELECT * FROM messages ORDER BY session_id, id;"});
  const double reference_dump = seconds_since(start);
  fmt::print("move of {} sessions ({} bytes sealed): {:.2f} s; sqlite3 -json ({} bytes): {:.2f} s; ratio {:.2f} (goal <= 2)\n",
             bundle.sessions->size(), sealed.size(), move, dumped.size(), reference_dump, move / reference_dump);
  fmt::print("  of which gathering {:.2f} s, writing {:.2f} s, sealing {:.2f} s\n", gathered, written - gathered,
             move - written);
  std::fflush(stdout);

  // Sealing throughput beside openssl speed (its 16 KiB blocks), in bytes per second.
  start = Clock::now();
  std::size_t sealed_bytes = 0;
  while (seconds_since(start) < 3) sealed_bytes += bundle_seal(text, key).value().size();
  const double ours = static_cast<double>(sealed_bytes) / seconds_since(start);
  const std::string speed = run_output("/usr/bin/openssl", {"speed", "-seconds", "3", "-bytes", "16384", "-evp", "aes-256-gcm"});
  const double theirs = openssl_speed_rate(speed);
  fmt::print("sealing: {:.0f} MB/s; openssl speed: {:.0f} MB/s; ratio {:.2f} (goal >= 0.8)\n", ours / 1e6, theirs / 1e6,
             theirs > 0 ? ours / theirs : 0.0);
  std::fflush(stdout);

  // The pull back into an empty data folder beside the same inserts through raw SQLite, each session
  // with its messages committed in one transaction as the pull back does.
  auto to = core_on(root / "to");
  start = Clock::now();
  const PullBackResult pulled = bundle_apply(*to, bundle).value();
  const double pull = seconds_since(start);
  (void)db_open(root / "raw").value();
  start = Clock::now();
  {
    RawInserts raw(root / "raw" / "agent.db");
    for (const SessionEntry& entry : *bundle.sessions) {
      sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
      raw.insert(entry);
      sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  const double raw = seconds_since(start);
  fmt::print("pull back of {} sessions: {:.2f} s; raw SQLite inserts: {:.2f} s; ratio {:.2f} (goal <= 1.5)\n",
             pulled.sessions, pull, raw, pull / raw);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

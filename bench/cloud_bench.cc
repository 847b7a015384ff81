// The cloud bundle beside plain references, in the same run:
//   move: gathering, writing and sealing 10,000 sessions holding 200,000 messages, beside `sqlite3 -json`
//         printing the same rows (goal: at most 2x);
//   seal: sealing throughput beside `openssl speed -evp aes-256-gcm` (goal: at least 0.8x);
//   pull back: applying that bundle to an empty data folder, beside the same inserts through raw SQLite
//         (goal: at most 1.5x).
// Prints the three ratios.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "app/app_core.h"
#include "cloud/bundle.h"
#include "cloud/cloud.h"
#include "platform/process.h"
#include "storage/schema.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string run_output(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec{program, std::move(args)};
  spec.err = StdioMode::Null;
  auto child = process_spawn(spec);
  if (!child) return {};
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  child->wait();
  return out;
}

void fill(const fs::path& dir) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / "agent.db").c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int s = 0; s < kSessions; ++s) {
    const std::string id = fmt::format("s{:05}", s);
    sqlite3_exec(db,
                 fmt::format("INSERT INTO sessions(id, title, engine, origin, permission_mode, created_at, updated_at) "
                             "VALUES ('{}', 'Session {}', 'native', 'desktop', 'acceptEdits', {}, {})",
                             id, s, s, s)
                     .c_str(),
                 nullptr, nullptr, nullptr);
    for (int m = 0; m < kMessagesPerSession; ++m)
      sqlite3_exec(db,
                   fmt::format("INSERT INTO messages(session_id, role, content, payload, created_at) VALUES "
                               "('{}', '{}', 'A message of ordinary length about the task at hand, number {}.', "
                               "'{{\"tokens\":{}}}', {})",
                               id, m % 2 ? "assistant" : "user", m, m, m)
                       .c_str(),
                   nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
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

  // The move: gather, write, seal.
  auto start = Clock::now();
  const Bundle bundle = cloud_bundle_gather(*from, Selection{.sessions = true}).value();
  const std::string text = bundle_write_compact(bundle).value();
  const Aes256Key key = bundle_key_new().value();
  const std::string sealed = bundle_seal(text, key).value();
  const double move = seconds_since(start);
  start = Clock::now();
  const std::string dumped = run_output(
      "/usr/bin/sqlite3", {"-json", (root / "from" / "agent.db").string(),
                           "SELECT * FROM sessions ORDER BY updated_at DESC; SELECT * FROM messages ORDER BY session_id, id;"});
  const double reference_dump = seconds_since(start);

  // Sealing throughput beside openssl speed (its 16 KiB blocks), in bytes per second.
  start = Clock::now();
  std::size_t sealed_bytes = 0;
  while (seconds_since(start) < 3) sealed_bytes += bundle_seal(text, key).value().size();
  const double ours = static_cast<double>(sealed_bytes) / seconds_since(start);
  const std::string speed = run_output("/usr/bin/openssl", {"speed", "-seconds", "3", "-bytes", "16384", "-evp", "aes-256-gcm"});
  std::smatch match;
  double theirs = 0;
  if (std::regex_search(speed, match, std::regex(R"(aes-256-gcm\s+([0-9.]+)k)"))) theirs = std::stod(match[1]) * 1000;

  // The pull back into an empty data folder beside the same inserts through raw SQLite.
  auto to = core_on(root / "to");
  start = Clock::now();
  const PullBackResult pulled = bundle_apply(*to, bundle).value();
  const double pull = seconds_since(start);
  (void)db_open(root / "raw").value();
  start = Clock::now();
  {
    sqlite3* db = nullptr;
    sqlite3_open((root / "raw" / "agent.db").c_str(), &db);
    sqlite3_stmt* session = nullptr;
    sqlite3_stmt* message = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sessions(id, title, engine, model, workdir, origin, origin_key, external_id, "
                       "permission_mode, created_at, updated_at, agent_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                       -1, &session, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO messages(session_id, role, content, payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                       -1, &message, nullptr);
    for (const SessionEntry& entry : *bundle.sessions) {
      sqlite3_bind_text(session, 1, entry.session.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(session, 2, entry.session.title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(session, 3, entry.session.engine.c_str(), -1, SQLITE_TRANSIENT);
      for (int i = 4; i <= 5; ++i) sqlite3_bind_null(session, i);
      sqlite3_bind_text(session, 6, entry.session.origin.c_str(), -1, SQLITE_TRANSIENT);
      for (int i = 7; i <= 8; ++i) sqlite3_bind_null(session, i);
      sqlite3_bind_text(session, 9, entry.session.permission_mode.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(session, 10, entry.session.created_at);
      sqlite3_bind_int64(session, 11, entry.session.updated_at);
      sqlite3_bind_null(session, 12);
      sqlite3_step(session);
      sqlite3_reset(session);
      for (const MessageEntry& m : entry.messages) {
        const std::string payload = m.payload ? m.payload->dump() : std::string();
        sqlite3_bind_text(message, 1, entry.session.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 2, m.role.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 3, m.content.c_str(), -1, SQLITE_TRANSIENT);
        if (m.payload) sqlite3_bind_text(message, 4, payload.c_str(), -1, SQLITE_TRANSIENT);
        else sqlite3_bind_null(message, 4);
        sqlite3_bind_int64(message, 5, m.created_at);
        sqlite3_step(message);
        sqlite3_reset(message);
      }
    }
    sqlite3_finalize(session);
    sqlite3_finalize(message);
    sqlite3_close(db);
  }
  const double raw = seconds_since(start);

  fmt::print("move of {} sessions ({} bytes sealed): {:.2f} s; sqlite3 -json ({} bytes): {:.2f} s; ratio {:.2f} (goal <= 2)\n",
             pulled.sessions, sealed.size(), move, dumped.size(), reference_dump, move / reference_dump);
  fmt::print("sealing: {:.0f} MB/s; openssl speed: {:.0f} MB/s; ratio {:.2f} (goal >= 0.8)\n", ours / 1e6, theirs / 1e6,
             theirs > 0 ? ours / theirs : 0.0);
  fmt::print("pull back: {:.2f} s; raw SQLite inserts: {:.2f} s; ratio {:.2f} (goal <= 1.5)\n", pull, raw, pull / raw);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

// The wait of the window's next command after a conversation is deleted, on a long history.
//
// Fills a fresh database with 200,000 messages in 200 conversations (committed in batches, so that the
// search index is many trees, as a history written over time leaves it), then times the statement of the
// window's sessions_list (the newest 300 conversations, under the database lock): 20 times on its own, and
// after each of ROUNDS deletions of a conversation of 1,000 messages (its rows deleted under one hold of the
// lock, then the purge on a thread of its own, as session_delete does), once at once and then every 10 ms
// until the purge is over. Prints the medians and the longest waits beside the same statement without a
// deletion. The database is removed at the end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "storage/schema.h"
#include "storage/sessions_store.h"

namespace {
constexpr int kSessions = 200;
constexpr int kPerSession = 1000;
constexpr int kBatch = 2000;
constexpr int kRounds = 5;

const std::vector<std::string> kWords = {
    "the",   "build",  "error",   "compiler", "test",    "flaky",  "deploy", "cluster", "database", "migration",
    "index", "query",  "latency", "cache",    "memory",  "invoice", "march", "budget",  "meeting",  "calendar",
    "email", "draft",  "reply",   "python",   "script",  "branch", "merge",  "review",  "release",  "server",
    "token", "report", "garden",  "recipe",   "flight",  "hotel",  "doctor", "photo",   "music",    "notes"};

std::string message_text(std::mt19937_64& rng, int i) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::uniform_int_distribution<int> length(6, 60);
  std::string text = fmt::format("m{}", i);  // one word of its own per message, as names and numbers are
  for (int w = length(rng); w > 0; --w) text += " " + kWords[pick(rng)];
  return text;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double timed_list(Db& db) {
  const auto start = std::chrono::steady_clock::now();
  if (!db_sessions_list(db, 300)) std::abort();
  return ms_since(start);
}

// The rows of the conversation, as session_delete removes them.
void rows_delete(Db& db, const std::string& id) {
  auto conn = db_lock(db).value();
  for (const char* sql : {"DELETE FROM messages WHERE session_id = ?1", "DELETE FROM sessions WHERE id = ?1"}) {
    auto stmt = Stmt::prepare(conn, sql).value();
    stmt.bind(1, id);
    if (!stmt.run()) std::abort();
  }
}

void fill(Db& db) {
  std::mt19937_64 rng(7);
  auto conn = db_lock(db).value();
  for (int s = 0; s < kSessions; ++s) {
    Session session{.id = fmt::format("s{}", s), .title = "t", .engine = "codex", .created_at = s, .updated_at = s};
    if (!db_session_insert(conn, session)) std::abort();
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSessions * kPerSession;) {
    DbTransaction batch = DbTransaction::begin(conn).value();
    for (int n = 0; n < kBatch; ++n, ++i) {
      // Kept by the connection: each use gets it back reset.
      auto stmt =
          Stmt::prepare(conn, "INSERT INTO messages(session_id, role, content, created_at) VALUES (?1, 'user', ?2, ?3)")
              .value();
      // Conversations take turns, as several written at the same time do.
      stmt.bind(1, fmt::format("s{}", i % kSessions)).bind(2, message_text(rng, i)).bind(3, std::int64_t{i});
      if (!stmt.run()) std::abort();
    }
    if (!batch.commit()) std::abort();
  }
  std::printf("history of %d messages in %d conversations written in %.1f s\n", kSessions * kPerSession, kSessions,
              ms_since(start) / 1000);
}
}  // namespace

int main() {
  std::string folder = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) std::abort();
  DbHandle db = db_open(folder).value();
  fill(*db);
  std::vector<double> alone, next, during, deletes;
  for (int i = 0; i < 20; ++i) alone.push_back(timed_list(*db));
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    rows_delete(*db, fmt::format("s{}", round * 7));
    std::atomic<bool> purged{false};
    std::thread purge([&] {
      (void)db_deleted_purge(*db);
      purged = true;
    });
    deletes.push_back(ms_since(start));
    next.push_back(timed_list(*db));
    start = std::chrono::steady_clock::now();
    while (!purged) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      during.push_back(timed_list(*db));
    }
    purge.join();
    std::printf("round %d: the delete %.1f ms, the next command %.1f ms, the purge over after %.0f ms\n", round + 1,
                deletes.back(), next.back(), ms_since(start));
  }
  std::printf("sessions_list's statement on %d messages, median of %zu: %.2f ms alone (max %.2f)\n",
              kSessions * kPerSession, alone.size(), median(alone), percentile(alone, 1.0));
  std::printf("  right after a delete (median of %d): %.2f ms (max %.2f); while the purge runs (%zu calls): median "
              "%.2f ms, p95 %.2f, max %.2f (goal: a few tens of ms at most)\n",
              kRounds, median(next), percentile(next, 1.0), during.size(), median(during), percentile(during, 0.95),
              percentile(during, 1.0));
  std::printf("  the delete's own statements: median %.1f ms\n", median(deletes));
  db.reset();
  std::filesystem::remove_all(folder);
  return 0;
}

// Full-text message search: our accessor against the same ranked query on a bare SQLite statement.
//
// Fills a fresh database with 100,000 messages through db_message_insert (printing the insert rate),
// then times db_messages_search and a raw prepared statement of the same SQL on the same connection,
// interleaved, and prints median, p95 and the ratio ours/raw per query, plus raw SQLite preparing the
// statement on every call as the accessor does. Google Benchmark runs the ours and raw paths afterwards
// for its usual report. The database lives under $TMPDIR and is removed at the end.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "storage/schema.h"
#include "storage/sessions_store.h"

namespace {
constexpr int kMessages = 100'000;
constexpr int kSessions = 6;
constexpr int kRounds = 200;
constexpr std::int64_t kLimit = 50;

constexpr std::string_view kSearchSql =
    "SELECT m.session_id, s.title, m.role, snippet(messages_fts, 0, '[', ']', ' … ', 16), m.created_at\n"
    "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid JOIN sessions s ON s.id = m.session_id\n"
    "WHERE messages_fts MATCH ?1 ORDER BY rank LIMIT ?2";

// Queries as a user types them. The last two find one message and none: there the fixed cost of each call weighs most.
const std::vector<std::string> kQueries = {"migration",         "compiler error", "kubernetes deploy",
                                           "invoice march",     "naïve café",     "flaky test timeout",
                                           "incident inc50000", "kuberntes"};

// Common words carry most of the text; rarer technical and everyday words make searches selective.
const std::vector<std::string> kCommon = {"the",  "a",   "to",    "and",  "of",   "in",  "is",  "it",
                                          "that", "for", "on",    "with", "this", "we",  "you", "can",
                                          "be",   "not", "but",   "have", "if",   "so",  "do",  "just",
                                          "what", "how", "there", "then", "now",  "will"};
const std::vector<std::string> kTopical = {
    "build",    "error",      "compiler", "linker",      "test",      "flaky",     "timeout",  "retry",
    "deploy",   "kubernetes", "pod",      "cluster",     "database",  "migration", "schema",   "index",
    "query",    "latency",    "cache",    "memory",      "leak",      "invoice",   "march",    "budget",
    "meeting",  "tomorrow",   "calendar", "email",       "draft",     "reply",     "python",   "script",
    "function", "refactor",   "branch",   "merge",       "review",    "commit",    "release",  "version",
    "config",   "server",     "client",   "request",     "response",  "header",    "token",    "session",
    "agent",    "schedule",   "report",   "summary",     "garden",    "recipe",    "flight",   "hotel",
    "weekend",  "family",     "doctor",   "appointment", "groceries", "photo",     "music",    "playlist",
    "book",     "chapter",    "notes",    "idea",        "plan",      "project",   "deadline", "café",
    "naïve",    "über",       "résumé",   "straße",      "日本",      "données",   "файл"};

std::string message_text(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> length(4, 70);
  std::uniform_int_distribution<std::size_t> common(0, kCommon.size() - 1);
  // Zipf-like: earlier topical words are much more frequent than later ones.
  static const std::vector<double> weights = [] {
    std::vector<double> w;
    for (std::size_t i = 0; i < kTopical.size(); ++i) w.push_back(1.0 / static_cast<double>(i + 1));
    return w;
  }();
  std::discrete_distribution<std::size_t> topical(weights.begin(), weights.end());
  std::bernoulli_distribution is_common(0.6), punctuate(0.08);
  std::string text;
  const int words = length(rng);
  for (int i = 0; i < words; ++i) {
    if (!text.empty()) text += punctuate(rng) ? ". " : " ";
    text += is_common(rng) ? kCommon[common(rng)] : kTopical[topical(rng)];
  }
  return text;
}

// Every 500th message names an incident by a number that no other message has.
std::string message_text_at(std::mt19937_64& rng, int i) {
  std::string text = message_text(rng);
  if (i % 500 == 0) text += " incident inc" + std::to_string(i);
  return text;
}

struct Fixture {
  std::filesystem::path dir;
  DbHandle db;
  sqlite3_stmt* raw = nullptr;  // the same query, prepared once on the same connection
};
Fixture* fixture = nullptr;

Fixture* fixture_build() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  auto* f = new Fixture{tmpl, nullptr};
  auto opened = db_open(f->dir);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    std::exit(1);
  }
  f->db = *opened;

  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    Session s;
    s.id = "session-" + std::to_string(i);
    s.title = "Conversation " + std::to_string(i);
    s.engine = "claude-code";
    s.created_at = s.updated_at = 1;
    if (!db_session_insert(*f->db, s)) std::exit(1);
    ids.push_back(s.id);
  }

  std::mt19937_64 rng(42);
  std::vector<std::string> texts;
  texts.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) texts.push_back(message_text_at(rng, i));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    auto stored =
        db_message_insert(*f->db, ids[i % kSessions], i % 2 ? "assistant" : "user", texts[i], std::nullopt);
    if (!stored) {
      std::fprintf(stderr, "insert failed: %s\n", stored.error().message.c_str());
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("inserted %d messages in %.2f s: %.0f messages/s\n", kMessages, seconds, kMessages / seconds);

  sqlite3* conn = db_lock(*f->db).value()->raw;
  if (sqlite3_prepare_v2(conn, kSearchSql.data(), static_cast<int>(kSearchSql.size()), &f->raw, nullptr) !=
      SQLITE_OK)
    std::exit(1);
  return f;
}

void fixture_drop(Fixture* f) {
  sqlite3_finalize(f->raw);
  f->db.reset();
  std::filesystem::remove_all(f->dir);
  delete f;
}

std::size_t search_ours(const std::string& query) {
  auto hits = db_messages_search(*fixture->db, query, kLimit);
  if (!hits) std::abort();
  return hits->size();
}

// Steps a raw statement and touches every column, as a caller reading the rows would.
std::size_t raw_rows(sqlite3_stmt* stmt, const std::string& match) {
  sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, kLimit);
  std::size_t rows = 0, bytes = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int col = 0; col < 4; ++col) {
      sqlite3_column_text(stmt, col);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
    }
    bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, 4) & 1);
    ++rows;
  }
  if (rc != SQLITE_DONE) std::abort();
  benchmark::DoNotOptimize(bytes);
  return rows;
}

// The reference: one statement prepared up front and reset for each search.
std::size_t search_raw(const std::string& match) {
  sqlite3_reset(fixture->raw);
  return raw_rows(fixture->raw, match);
}

// Raw SQLite doing what the accessor is required to do: prepare and finalise on every call. The gap
// between this and search_raw is the price of not caching statements; the gap to ours is our layer.
std::size_t search_raw_prepared_each(const std::string& match) {
  sqlite3* conn = db_lock(*fixture->db).value()->raw;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, kSearchSql.data(), static_cast<int>(kSearchSql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    std::abort();
  const std::size_t rows = raw_rows(stmt, match);
  sqlite3_finalize(stmt);
  return rows;
}

template <class F>
double time_us(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void compare_with_raw() {
  std::printf("\n%5s %11s %11s %11s %11s %8s %13s %9s  %s\n", "hits", "ours p50", "ours p95", "raw p50",
              "raw p95", "ours/raw", "raw+prep p50", "ours/r+p", "query (times in us)");
  std::vector<double> all_ours, all_raw;
  for (const std::string& query : kQueries) {
    const std::string match = fts_query_from_text(query);
    const std::size_t hits = search_ours(query);
    if (search_raw(match) != hits || search_raw_prepared_each(match) != hits) std::abort();
    std::vector<double> ours, raw, raw_prep;
    for (int round = 0; round < kRounds; ++round) {
      // Rotate the order so that no side always runs on the warmest cache.
      for (int k = 0; k < 3; ++k) {
        switch ((round + k) % 3) {
          case 0: ours.push_back(time_us([&] { search_ours(query); })); break;
          case 1: raw.push_back(time_us([&] { search_raw(match); })); break;
          default: raw_prep.push_back(time_us([&] { search_raw_prepared_each(match); })); break;
        }
      }
    }
    const double ours_p50 = percentile(ours, 0.5), raw_p50 = percentile(raw, 0.5);
    const double prep_p50 = percentile(raw_prep, 0.5);
    std::printf("%5zu %11.1f %11.1f %11.1f %11.1f %8.3f %13.1f %9.3f  %s\n", hits, ours_p50,
                percentile(ours, 0.95), raw_p50, percentile(raw, 0.95), ours_p50 / raw_p50, prep_p50,
                ours_p50 / prep_p50, query.c_str());
    // Normalised per query, so that the slow queries do not drown the fast ones in the overall figure.
    for (double t : ours) all_ours.push_back(t / raw_p50);
    for (double t : raw) all_raw.push_back(t / raw_p50);
  }
  std::printf(
      "all queries, each normalised to its raw median: ours p50 %.3f p95 %.3f, raw p50 %.3f p95 %.3f, "
      "ours/raw %.3f\n\n",
      percentile(all_ours, 0.5), percentile(all_ours, 0.95), percentile(all_raw, 0.5),
      percentile(all_raw, 0.95), percentile(all_ours, 0.5) / percentile(all_raw, 0.5));
}

void BM_SearchOurs(benchmark::State& state) {
  const std::string& query = kQueries[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(search_ours(query));
  state.SetLabel(query);
}

void BM_SearchRaw(benchmark::State& state) {
  const std::string match = fts_query_from_text(kQueries[static_cast<std::size_t>(state.range(0))]);
  for (auto _ : state) benchmark::DoNotOptimize(search_raw(match));
  state.SetLabel(match);
}

BENCHMARK(BM_SearchOurs)->DenseRange(0, static_cast<int>(kQueries.size()) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchRaw)->DenseRange(0, static_cast<int>(kQueries.size()) - 1)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture = fixture_build();
  compare_with_raw();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture_drop(fixture);
  return 0;
}

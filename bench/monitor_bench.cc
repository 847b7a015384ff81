// The task monitor at scale: one monitor tick and the timeline command's query over 10,000 stored tasks
// and 200,000 samples, each printed beside a bare SQL count over the same tables on the same connection.
// The goal is a timeline answer under 50 ms. The database lives under $TMPDIR and is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app_core.h"
#include "bench_support.h"
#include "monitor/monitor_loop.h"
#include "platform/random.h"
#include "runs/live_tasks.h"
#include "storage/schema.h"
#include "storage/tasks_store.h"

namespace {
constexpr int kTasks = 10'000;
constexpr int kSamplesPerTask = 20;
constexpr int kLiveTasks = 20;
constexpr int kRounds = 50;
// 10,080 minutes make 7 days, half the 14-day spread of start times in bench_task, so roughly half
// of the stored tasks begin inside the window.
constexpr std::int64_t kWindowMs = 10080LL * 60'000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<AppCore> core;
  // A fixed instant in milliseconds instead of the wall clock, so task ages and the queried window
  // are the same in each run.
  std::int64_t now = 1'900'000'000'000;
};

AgentTask bench_task(int i, std::int64_t now, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::int64_t> age(0, 14LL * 86'400'000);
  AgentTask t;
  t.id = "task-" + std::to_string(i);
  t.agent_id = "agent-" + std::to_string(i % 5);
  t.session_id = "session-" + std::to_string(i);
  t.title = "Task number " + std::to_string(i);
  t.origin = i % 3 ? "desktop" : "cron";
  t.started_at = now - age(rng);
  // Of the 10,000 stored tasks, 200 stay open (0, 50, 100 and so on). They keep ended_at empty, so
  // updated_at falls back to the start time.
  const bool open = i % 50 == 0;
  t.status = open ? "running" : "done";
  if (!open) t.ended_at = t.started_at + 60'000;
  t.updated_at = t.ended_at.value_or(t.started_at);
  t.services = {"shell", "github"};
  t.steps = {"read_file · src/main.cc", "bash · make test"};
  t.tool_count = i % 17;
  return t;
}

// Built on the first call and kept for the whole process, so the comparison, both benchmarks and
// the cleanup in main share one database.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fx->dir = std::filesystem::temp_directory_path() / ("corvane-monitor-bench-" + uuid_v4().substr(0, 8));
    std::filesystem::create_directories(fx->dir);
    fx->core = std::make_shared<AppCore>();
    fx->core->db = db_open(fx->dir).value();
    std::mt19937_64 rng(7);
    {
      // The transaction outlives this block and stays open on the connection until COMMIT, so the
      // 210,000 store calls below do not each pay for a commit of their own.
      auto conn = db_lock(*fx->core->db).value();
      (void)db_exec(conn, "BEGIN");
    }
    for (int i = 0; i < kTasks; ++i) {
      const AgentTask t = bench_task(i, fx->now, rng);
      (void)agent_task_upsert(*fx->core->db, t);
      // Samples lie 15 s apart, so the last of the 20 falls 285 s after the start.
      for (int s = 0; s < kSamplesPerTask; ++s) (void)agent_task_sample_insert(*fx->core->db, t, t.started_at + s * 15'000);
    }
    {
      auto conn = db_lock(*fx->core->db).value();
      (void)db_exec(conn, "COMMIT");
    }
    for (int i = 0; i < kLiveTasks; ++i) {
      // Numbering from 10,000 keeps these ids apart from the stored ones. bench_task would leave
      // only number 10,000 open, hence the forced status and cleared end.
      AgentTask t = bench_task(kTasks + i, fx->now, rng);
      t.status = "running";
      t.ended_at.reset();
      live_task_open(*fx->core, t);
    }
    return fx;
  }();
  return *f;
}

void bare_count(Fixture& f, const char* sql) {
  auto conn = db_lock(*f.core->db).value();
  // Prepared on each call, so the bare figure includes preparing the statement as well as the
  // count.
  auto stmt = Stmt::prepare(conn, sql).value();
  (void)stmt.step();
  benchmark::DoNotOptimize(stmt.integer(0));
}

void print_comparison() {
  Fixture& f = fixture();
  MonitorState state;
  std::int64_t tick_at = f.now;
  // Each clock reading is 1 ms after the previous one, and state carries over from tick to tick
  // across the rounds.
  const double tick = median_ms(kRounds, [&] { monitor_tick(*f.core, state, [&] { return ++tick_at; }); });
  const double timeline = median_ms(kRounds, [&] {
    benchmark::DoNotOptimize(db_agent_tasks_window(*f.core->db, f.now - kWindowMs, f.now, 500));
  });
  const double count_tasks = median_ms(kRounds, [&] { bare_count(f, "SELECT COUNT(*) FROM agent_tasks"); });
  const double count_samples = median_ms(kRounds, [&] { bare_count(f, "SELECT COUNT(*) FROM agent_task_samples"); });
  std::printf("monitor tick (%d live tasks):        %8.3f ms   bare COUNT(*) agent_task_samples: %8.3f ms\n",
              kLiveTasks, tick, count_samples);
  std::printf("monitor_timeline (7 days, 500 rows): %8.3f ms   bare COUNT(*) agent_tasks:        %8.3f ms   goal < 50 ms: %s\n",
              timeline, count_tasks, timeline < 50 ? "met" : "MISSED");
}

void BM_MonitorTick(benchmark::State& state) {
  Fixture& f = fixture();
  MonitorState monitor;
  // Starts 1,000 s past the fixture's time, ahead of the readings print_comparison has already
  // handed to the monitor.
  std::int64_t at = f.now + 1'000'000;
  for (auto _ : state) monitor_tick(*f.core, monitor, [&] { return ++at; });
}
BENCHMARK(BM_MonitorTick)->Unit(benchmark::kMillisecond);

void BM_MonitorTimeline(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(db_agent_tasks_window(*f.core->db, f.now - kWindowMs, f.now, 500));
}
BENCHMARK(BM_MonitorTimeline)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
  // Runs before the registered benchmarks, so the slow filling of the database happens here and
  // not inside their timings.
  print_comparison();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With ec passed, a failed removal does not throw and the exit status stays 0.
  std::filesystem::remove_all(fixture().dir, ec);
  return 0;
}

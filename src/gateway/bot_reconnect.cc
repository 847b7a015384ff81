/*
 * Holds the process-wide length of one wait unit and a short record of recent reconnect waits, the
 * atomic and the mutex letting threads share them.
 */
#include "gateway/bot_reconnect.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace {
std::atomic<std::int64_t> g_unit_ms{1000};
constexpr std::size_t kWaitsKept = 64;
std::mutex g_waits_mu;
std::deque<std::int64_t> g_waits;  // guarded by g_waits_mu
}  // namespace

void bot_reconnect_wait_note(std::int64_t seconds) {
  std::lock_guard hold(g_waits_mu);
  g_waits.push_back(seconds);
  // At the 65th note the oldest entry goes, so the record never exceeds 64.
  if (g_waits.size() > kWaitsKept) g_waits.pop_front();
}

std::vector<std::int64_t> bot_reconnect_waits_seen() {
  std::lock_guard hold(g_waits_mu);
  // Returns a copy made under the lock.
  return {g_waits.begin(), g_waits.end()};
}

void bot_reconnect_waits_clear() {
  std::lock_guard hold(g_waits_mu);
  g_waits.clear();
}

std::chrono::milliseconds bot_reconnect_unit() { return std::chrono::milliseconds(g_unit_ms.load()); }
void bot_reconnect_unit_set(std::chrono::milliseconds unit) { g_unit_ms.store(unit.count()); }

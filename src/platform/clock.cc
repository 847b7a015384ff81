/*
 * Adds one process-wide offset, 0 until set, to the system's wall clock.
 */
#include "platform/clock.h"

#include "platform/clock_offset.h"

#include <atomic>
#include <chrono>

namespace {
// Atomic so threads may set and read it together; relaxed order suffices, as it publishes no other
// data.
std::atomic<std::int64_t> g_offset_ms{0};
}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() +
         g_offset_ms.load(std::memory_order_relaxed);
}

void clock_offset_set(std::int64_t offset_ms) { g_offset_ms.store(offset_ms, std::memory_order_relaxed); }

#include "gateway/bot_reconnect.h"

#include <atomic>

namespace {
std::atomic<std::int64_t> g_unit_ms{1000};
}  // namespace

std::chrono::milliseconds bot_reconnect_unit() { return std::chrono::milliseconds(g_unit_ms.load()); }
void bot_reconnect_unit_set(std::chrono::milliseconds unit) { g_unit_ms.store(unit.count()); }

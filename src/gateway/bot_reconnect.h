// The reconnect waits of the WebSocket bots: 1 second at a task's start, doubled after every wait up to a
// minute, and never set back while the task lives (a connection that worked does not reset it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

inline constexpr std::int64_t kBotReconnectMaxSeconds = 60;

// The delay that follows a wait of `seconds`.
inline std::int64_t bot_reconnect_next(std::int64_t seconds) {
  return std::min<std::int64_t>(seconds * 2, kBotReconnectMaxSeconds);
}

// How long one second of reconnect delay lasts: a second, unless a test made it shorter.
std::chrono::milliseconds bot_reconnect_unit();
void bot_reconnect_unit_set(std::chrono::milliseconds unit);

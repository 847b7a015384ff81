// The reconnect waits of the WebSocket bots: 1 second at a task's start, doubled after every wait up to a
// minute, and back to 1 second after a connection that had been working (ready, then delivering events or
// answering the bot's heartbeat or ping), however short its life, since the platforms end such connections
// routinely.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

inline constexpr std::int64_t kBotReconnectMaxSeconds = 60;

// The delay that follows a wait of `seconds`.
inline std::int64_t bot_reconnect_next(std::int64_t seconds) {
  return std::min<std::int64_t>(seconds * 2, kBotReconnectMaxSeconds);
}

// Keeps the latest waits handed out (the newest 64, in seconds), so that tests can read the policy's
// choices without measuring time.
void bot_reconnect_wait_note(std::int64_t seconds);
std::vector<std::int64_t> bot_reconnect_waits_seen();
void bot_reconnect_waits_clear();

// The waits of one bot task between its connections, in seconds.
class BotReconnectDelay {
 public:
  // The wait after a connection ended: 1 again when it had been working, else the next of the doubling.
  std::int64_t after(bool connection_worked) {
    if (connection_worked) next_ = 1;
    const std::int64_t wait = next_;
    next_ = bot_reconnect_next(next_);
    bot_reconnect_wait_note(wait);
    return wait;
  }

 private:
  std::int64_t next_ = 1;
};

// How long one second of the bots' connection waits lasts (the reconnect delay, the wait for a gateway's
// greeting): a second, unless a test made it shorter.
std::chrono::milliseconds bot_reconnect_unit();
void bot_reconnect_unit_set(std::chrono::milliseconds unit);

// The chat-bot gateway's part of the application state. It lives behind one lock in AppCore, is created
// empty at setup, is never saved, and is filled by the bots as they start, publish their status, pair
// chats and ask for approvals in chats. The lock is held for one map operation or one short
// read-modify-write, never across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/cancel.h"

// A platform whose bot task is registered as running: the number of the start that made it and the
// task's cancellation (firing it ends the task at its next wait).
struct RunningBot {
  std::uint64_t generation = 0;
  Cancel cancel;
};

// The pairing code waiting to be typed in a chat of one platform.
struct PendingPairing {
  std::string code;            // six decimal digits
  std::int64_t expires_at = 0; // ms since 1970; valid while now is not later
  std::uint32_t tries = 0;     // wrong attempts so far
};

// What a bot last published about itself.
struct GatewayStatus {
  std::string platform;
  bool running = false;
  std::optional<std::string> username;
  std::optional<std::string> error;
  bool operator==(const GatewayStatus&) const = default;
};

// The allowed senders as last read (platform, user id), and the number of the change they were read at
// (db_gateway_allow_generation): the check made before a message is written anywhere.
struct AllowedSenders {
  std::uint64_t generation = 0;  // none read yet
  std::set<std::pair<std::string, std::string>> users;
};

struct GatewayState {
  std::map<std::string, RunningBot> bots;           // by platform
  std::map<std::string, GatewayStatus> statuses;    // by platform; replaced, never removed
  std::map<std::string, PendingPairing> pairing;    // by platform; at most one code each
  std::map<std::string, std::string> approvals;     // origin key -> approval id asked in that chat
  std::uint64_t next_generation = 0;                // every start takes the next number
  AllowedSenders allowed;
};

// The one browser of the process: a Chromium-family program driven over the DevTools protocol, carried on
// the pipe descriptors the browser gets: 3 for our commands, 4 for its replies and events, each message a
// JSON text ended by a NUL byte. Nothing listens on the network for it, so no other process of
// the machine can steer it. Every request of the browser goes through its gate (browser_gate.h), and
// downloads are refused. The profile folder is the user's alone (0700).
//
// BrowserSlot holds the live session behind a single permit. A browser tool call holds the permit for the
// whole call (except while it waits for an approval), the tool test holds it for its whole check, and the
// exit handler never waits for it. Every browser that is started is also listed, by process id, in a
// registry of its own that the exit handler reaches without the permit: at exit every listed browser is
// killed, so no browser with the user's sign-ins outlives the application.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/process.h"
#include "tools/browser_gate.h"
#include "storage/app_config.h"

using BrowserText = std::expected<std::string, std::string>;

struct BrowserSession {
  ChildProcess child;
  UniqueFd link;       // our end of the socket the browser has as descriptors 3 and 4
  std::string inbox;   // what was read beyond the last whole message
  std::unique_ptr<BrowserGate> gate;
  std::string target_id;     // the page the tools drive
  std::string page_session;  // the DevTools session attached to it
  std::atomic<std::uint64_t> next_id{1};
  bool headless = true;

  BrowserSession() = default;
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;
  // Drops the connection, then kills and reaps the browser (taking it off the exit registry first).
  ~BrowserSession();
};

// Kills the browser's process group now unless it already ended; takes it off the exit registry.
void browser_session_kill(BrowserSession& session);

struct BrowserSlot {
  std::mutex mu;
  std::condition_variable freed;
  bool held = false;                        // guarded by mu: the permit is taken
  std::unique_ptr<BrowserSession> session;  // touched only by the permit's holder
};

// The held permit of the slot; releases it when dropped.
class BrowserSlotLock {
 public:
  BrowserSlotLock() = default;
  explicit BrowserSlotLock(BrowserSlot* slot) : slot_(slot) {}
  BrowserSlotLock(BrowserSlotLock&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  BrowserSlotLock& operator=(BrowserSlotLock&& other) noexcept;
  BrowserSlotLock(const BrowserSlotLock&) = delete;
  BrowserSlotLock& operator=(const BrowserSlotLock&) = delete;
  ~BrowserSlotLock() { release(); }

  explicit operator bool() const { return slot_ != nullptr; }
  std::unique_ptr<BrowserSession>& session() { return slot_->session; }
  void release();

 private:
  BrowserSlot* slot_ = nullptr;
};

// The process-wide slot, made on first use.
BrowserSlot& browser_state_init();
// Waits for the permit; none when the cancel fired first.
std::optional<BrowserSlotLock> browser_slot_lock(BrowserSlot& slot, const Cancel& cancel);
// Takes the permit only when it is free at once.
std::optional<BrowserSlotLock> browser_slot_try_lock(BrowserSlot& slot);

// Starts a browser with the profile "browser-profile" of the data folder and attaches to its page.
std::expected<std::unique_ptr<BrowserSession>, std::string> browser_launch(const std::filesystem::path& data_dir,
                                                                           const ToolsConfig& tools, const Cancel& cancel);
// One DevTools command to the page and its result (null when the reply has none).
std::expected<Json, std::string> cdp_call(BrowserSession& session, std::string_view method, const Json& params,
                                          const Cancel& cancel);
// One DevTools command to the browser itself (the Target and Browser domains).
std::expected<Json, std::string> cdp_browser_call(BrowserSession& session, std::string_view method, const Json& params,
                                                  const Cancel& cancel);
// The page's address as the browser process knows it (not as the page's script says, which a page can
// stall or bend).
std::expected<std::string, std::string> browser_page_url(BrowserSession& session, const Cancel& cancel);
// Runs a script in the page and answers its value (by value, promises awaited).
std::expected<Json, std::string> cdp_evaluate(BrowserSession& session, std::string_view script, const Cancel& cancel);
// Returns once the page has loaded or the time is up; never fails.
void browser_wait_ready(BrowserSession& session, std::chrono::milliseconds timeout, const Cancel& cancel);

enum class BrowserLaunch { Allowed, NotAllowed };
// The live session of the slot (reused while its browser runs in the current headless mode), else a new one
// when a launch is allowed. Called with the permit held.
std::expected<BrowserSession*, std::string> browser_session_ensure(BrowserSlotLock& lock, const std::filesystem::path& data_dir,
                                                                   const ToolsConfig& tools, BrowserLaunch launch,
                                                                   const Cancel& cancel);

// The browsers started and not yet reaped (tests look at them).
std::vector<pid_t> browser_pids_for_test();
// Lets browsers start again after browser_kill_all_at_exit, for the tests that run after an exit test.
void browser_exit_reset_for_test();

// At the application's exit: empties the slot when its permit is free, and kills every browser this process
// started, whoever holds the permit. Never waits for the permit. From then on no browser starts ("The
// application is closing"), so a tool call racing the exit cannot leave one behind.
void browser_kill_all_at_exit();

// The one browser of the process: a Chromium-family program driven over the DevTools protocol, carried on
// the pipe descriptors the browser gets: 3 for our commands, 4 for its replies and events, each message a
// JSON text ended by a NUL byte. Nothing listens on the network for it, so no other process of
// the machine can steer it. A reader thread of the session takes every message off the pipe and hands each
// reply to the command that waits for it, so a gate can ask the browser about its pages while a tool's
// command is under way. Every request of the browser goes through a gate (browser_gate.h), and downloads
// are refused. The profile folder is the user's alone (0700).
//
// Each conversation drives a page of its own, in a browser context of its own (its own cookies, storage
// and cache, all in memory) behind a gate of its own, whose policy is the approvals of the run that last
// used the page. A run that takes over a page from an earlier run starts with an empty cache, so nothing an
// earlier approval let in is read again without the gate. The launch page, in the default context, loads
// nothing the tools ask for.
//
// The browser is started on a thread that lasts as long as the program, so it outlives the run whose call
// started it and ends with the program (or when the last conversation closes its page).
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
#include <map>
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

struct CdpLink;  // the DevTools connection and its reader thread

// One conversation's page.
struct BrowserPage {
  std::string context_id;    // its browser context
  std::string target_id;
  std::string page_session;  // the DevTools session attached to it
  std::unique_ptr<BrowserGate> gate;
  std::weak_ptr<const void> run;           // the run that used it last
  std::vector<BrowserApproval> approvals;  // what that run allowed it (gone when another run takes it)
};

struct BrowserSession {
  ChildProcess child;
  std::shared_ptr<CdpLink> link;
  std::unique_ptr<BrowserGate> gate;  // the default context's: no local address for anyone
  std::string target_id;     // the launch page, in the default context
  std::string page_session;  // the DevTools session attached to it
  std::map<std::string, std::unique_ptr<BrowserPage>> pages;  // by conversation
  BrowserPage* current = nullptr;  // the page that page commands go to; the launch page when none
  bool headless = true;

  BrowserSession() = default;
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;
  // Ends the connection (every wait on it), drops the gates, then kills and reaps the browser (taking it
  // off the exit registry first).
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

enum class BrowserLaunch { Allowed, NotAllowed };

// Starts a browser with the profile "browser-profile" of the data folder and attaches to its page.
std::expected<std::unique_ptr<BrowserSession>, std::string> browser_launch(const std::filesystem::path& data_dir,
                                                                           const ToolsConfig& tools, const Cancel& cancel);
// The page of a conversation, made (with its context and gate) when a launch is allowed and it has none;
// page commands go to it from then on. A page taken over by another run than the one that used it last
// loses that run's approvals and has its cache emptied first.
std::expected<BrowserPage*, std::string> browser_page_take(BrowserSession& session, const std::string& conversation,
                                                          std::weak_ptr<const void> run, BrowserLaunch launch,
                                                          const Cancel& cancel);
// Closes the conversation's page and its context; false when it had none.
bool browser_page_close(BrowserSession& session, const std::string& conversation, const Cancel& cancel);

// One DevTools command to the current page and its result (null when the reply has none).
std::expected<Json, std::string> cdp_call(BrowserSession& session, std::string_view method, const Json& params,
                                          const Cancel& cancel);
// One DevTools command to the browser itself (the Target and Browser domains).
std::expected<Json, std::string> cdp_browser_call(BrowserSession& session, std::string_view method, const Json& params,
                                                  const Cancel& cancel);
// The current page's address as the browser process knows it (not as the page's script says, which a page
// can stall or bend).
std::expected<std::string, std::string> browser_page_url(BrowserSession& session, const Cancel& cancel);
// The origin ("scheme://host:port"; empty when opaque) of the current page, whose address is `url`: the one
// the address carries (the one inside, for blob: and filesystem:), else the one its document holds (what a
// blank page inherited, say).
std::expected<std::string, std::string> browser_page_origin(BrowserSession& session, const std::string& url, const Cancel& cancel);
// Runs a script in the page and answers its value (by value, promises awaited).
std::expected<Json, std::string> cdp_evaluate(BrowserSession& session, std::string_view script, const Cancel& cancel);
// Returns once the page has loaded or the time is up; never fails.
void browser_wait_ready(BrowserSession& session, std::chrono::milliseconds timeout, const Cancel& cancel);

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

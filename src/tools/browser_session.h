// The one browser of the process: a Chromium-family program driven over the DevTools protocol, carried on
// the pipe descriptors the browser gets: 3 for our commands, 4 for its replies and events, each message a
// JSON text ended by a NUL byte. Nothing listens on the network for it, so no other process of
// the machine can steer it. A reader thread of the session takes every message off the pipe and hands each
// reply to the command that waits for it, so a gate can ask the browser about its pages while a tool's
// command is under way. Every request of the browser goes through a gate (browser_gate.h), and downloads
// are refused. The profile folder is the user's alone (0700).
//
// Each conversation drives a page of its own. A page on a site of the internet lives in the browser's
// default context, the persistent profile: what the user signed in to there (with the browser shown, or in
// any conversation) is there in every conversation and after a restart, and the default context's gate never
// lets anything of it reach a local or private address. A page that the tools move to a local or private
// address gets a fresh context of its own (its cookies carried over, storage and cache empty) behind a gate
// of its own, whose policy is the approvals of the run that last used the page and ends with that run.
// Whatever a page left behind (keep-alive requests, beacons, redirects still under way) belonged to a
// context that is gone, or to the default one: none of it reaches what is approved next. A page in a
// context of its own that moves itself on keeps its context: there each request is held in the browser and
// judged by the document that sent it (browser_senders.h), so nothing of a document it left reaches a
// local service either.
//
// The browser is started on a thread that lasts as long as the program, so it outlives the run whose call
// started it and ends with the program (or when the last conversation closes its page). It is asked to
// close before it is killed, so that the profile keeps the sign-ins it holds.
//
// BrowserSlot holds the live session. A browser tool call holds its conversation's permit for the whole
// call (except while it waits for an approval), so one conversation's call never waits for another's;
// the slot's own permit is held only for the short browser-level steps (starting the browser, making or
// closing a page), by the tool test for its whole check, and never waited for by the exit handler. Every
// browser that is started is also listed, by process id, in a registry of its own that the exit handler
// reaches without the permit: at exit every listed browser is ended, so no browser with the user's
// sign-ins outlives the application.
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
#include <set>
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

// One conversation's page. Touched only by the holder of its conversation's permit.
struct BrowserPage {
  std::string context_id;    // its own browser context; empty in the default context
  std::string target_id;     // empty until the page is first placed
  std::string page_session;  // the DevTools session attached to it
  std::unique_ptr<BrowserGate> gate;       // its own context's gate; none in the default context
  std::weak_ptr<const void> run;           // the run that used it last
  std::vector<BrowserApproval> approvals;  // what that run allowed it (gone when another run takes it)
};

struct BrowserSession {
  ChildProcess child;
  std::mutex child_mu;  // the process is asked about from several conversations' calls
  std::shared_ptr<CdpLink> link;
  std::unique_ptr<BrowserGate> gate;  // the default context's: no local address for anyone
  std::string target_id;     // the launch page, in the default context
  std::string page_session;  // the DevTools session attached to it
  std::map<std::string, std::unique_ptr<BrowserPage>> pages;  // by conversation; changed under the slot's permit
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
// Asks the browser to close (it writes what the profile holds), waits up to `grace` for it, then kills it.
void browser_session_end(BrowserSession& session, std::chrono::milliseconds grace);
// Whether the browser has ended or its connection is lost: only then is it started again.
bool browser_session_gone(BrowserSession& session);

struct BrowserSlot {
  std::mutex mu;
  std::condition_variable freed;
  bool held = false;                        // guarded by mu: the permit is taken
  std::set<std::string> busy;               // guarded by mu: conversations whose call holds their permit
  std::shared_ptr<BrowserSession> session;  // touched only by the permit's holder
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
  std::shared_ptr<BrowserSession>& session() { return slot_->session; }
  void release();

 private:
  BrowserSlot* slot_ = nullptr;
};

// The held permit of one conversation's page; releases it when dropped.
class BrowserPagePermit {
 public:
  BrowserPagePermit() = default;
  BrowserPagePermit(BrowserSlot* slot, std::string conversation) : slot_(slot), conversation_(std::move(conversation)) {}
  BrowserPagePermit(BrowserPagePermit&& other) noexcept
      : slot_(std::exchange(other.slot_, nullptr)), conversation_(std::move(other.conversation_)) {}
  BrowserPagePermit& operator=(BrowserPagePermit&& other) noexcept;
  BrowserPagePermit(const BrowserPagePermit&) = delete;
  BrowserPagePermit& operator=(const BrowserPagePermit&) = delete;
  ~BrowserPagePermit() { release(); }
  void release();

 private:
  BrowserSlot* slot_ = nullptr;
  std::string conversation_;
};

// The process-wide slot, made on first use.
BrowserSlot& browser_state_init();
// Waits for the permit; none when the cancel fired first.
std::optional<BrowserSlotLock> browser_slot_lock(BrowserSlot& slot, const Cancel& cancel);
// Takes the permit only when it is free at once.
std::optional<BrowserSlotLock> browser_slot_try_lock(BrowserSlot& slot);
// Waits for the conversation's permit (never for another conversation's); none when the cancel fired first.
std::optional<BrowserPagePermit> browser_page_permit(BrowserSlot& slot, const std::string& conversation, const Cancel& cancel);

enum class BrowserLaunch { Allowed, NotAllowed };

// Starts a browser with the profile "browser-profile" of the data folder and attaches to its page.
std::expected<std::unique_ptr<BrowserSession>, std::string> browser_launch(const std::filesystem::path& data_dir,
                                                                           const ToolsConfig& tools, const Cancel& cancel);
// The page of a conversation, made (not yet placed) when a launch is allowed and it has none. Called with
// the slot's permit held. A page taken over by another run than the one that used it last loses that
// run's approvals and, in a context of its own, has its cache emptied first.
std::expected<BrowserPage*, std::string> browser_page_take(BrowserSession& session, const std::string& conversation,
                                                          std::weak_ptr<const void> run, BrowserLaunch launch,
                                                          const Cancel& cancel);
// Puts the page where its next address belongs: in the default context (kept when it is there already), or,
// with `own_context`, in a fresh context of its own behind a new gate, which takes over the cookies of the
// page's earlier context of its own. What the page held before ends with it: its earlier context is
// disposed and that context's gate stops carrying anything local first. Called with the conversation's permit.
std::expected<void, std::string> browser_page_place(BrowserSession& session, BrowserPage& page, bool own_context,
                                                    const Cancel& cancel);
// The gate that judges the page's requests now.
BrowserGate& browser_page_gate(BrowserSession& session, BrowserPage& page);
// Closes the conversation's page and its context; false when it had none. Called with the slot's permit.
bool browser_page_close(BrowserSession& session, const std::string& conversation, const Cancel& cancel);

// The JavaScript dialogs the page showed since the last time it was asked, each dismissed as it opened:
// how many, and the first one's kind and text ("alert: Hello"). Zero when there was none.
std::pair<int, std::string> browser_dialogs_take(BrowserSession& session, const BrowserPage& page);

// One DevTools command to the launch page and its result (null when the reply has none).
std::expected<Json, std::string> cdp_call(BrowserSession& session, std::string_view method, const Json& params,
                                          const Cancel& cancel);
// The same to a conversation's page.
std::expected<Json, std::string> cdp_call(BrowserSession& session, BrowserPage& page, std::string_view method, const Json& params,
                                          const Cancel& cancel);
// One DevTools command to the browser itself (the Target and Browser domains).
std::expected<Json, std::string> cdp_browser_call(BrowserSession& session, std::string_view method, const Json& params,
                                                  const Cancel& cancel);
// The page's address (the launch page's, or a conversation's) as the browser process knows it (not as the page's script says, which a page
// can stall or bend).
std::expected<std::string, std::string> browser_page_url(BrowserSession& session, const Cancel& cancel);
std::expected<std::string, std::string> browser_page_url(BrowserSession& session, BrowserPage& page, const Cancel& cancel);
// The origin ("scheme://host:port"; empty when opaque) of a conversation's page, whose address is `url`: the one
// the address carries (the one inside, for blob: and filesystem:), else the one its document holds (what a
// blank page inherited, say).
std::expected<std::string, std::string> browser_page_origin(BrowserSession& session, BrowserPage& page, const std::string& url,
                                                            const Cancel& cancel);
// Runs a script in the page and answers its value (by value, promises awaited).
std::expected<Json, std::string> cdp_evaluate(BrowserSession& session, std::string_view script, const Cancel& cancel);
std::expected<Json, std::string> cdp_evaluate(BrowserSession& session, BrowserPage& page, std::string_view script, const Cancel& cancel);
// Returns once the page has loaded or the time is up; never fails.
void browser_wait_ready(BrowserSession& session, std::chrono::milliseconds timeout, const Cancel& cancel);
void browser_wait_ready(BrowserSession& session, BrowserPage& page, std::chrono::milliseconds timeout, const Cancel& cancel);

// The live session of the slot (reused while its browser runs in the current headless mode), else a new one
// when a launch is allowed. Called with the permit held; the session stays in the slot.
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

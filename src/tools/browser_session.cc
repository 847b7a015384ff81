#include "tools/browser_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <cstring>
#include <set>

#include "platform/json_fields.h"
#include "platform/text.h"
#include "tools/media_choice.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kTargetAttempts = 50;
constexpr auto kTargetPause = std::chrono::milliseconds(100);
constexpr int kExitChecks = 50;
constexpr auto kExitPause = std::chrono::milliseconds(100);
constexpr auto kCommandLimit = std::chrono::seconds(30);
constexpr auto kReadyPause = std::chrono::milliseconds(250);
constexpr std::size_t kReadChunk = 1 << 20;
// A full-page screenshot is the largest message; anything far beyond it is not read on.
constexpr std::size_t kMessageLimit = 256u << 20;
constexpr std::string_view kChromeDownload = "https://www.google.com/chrome/";

// Every browser this process started and has not reaped yet, by process id (which is also its group's id
// while it is not reaped). The exit handler kills them without the slot's permit.
struct ExitRegistry {
  std::mutex mu;
  std::set<pid_t> pids;  // guarded by mu
  bool closing = false;  // guarded by mu: the exit handler ran
};
ExitRegistry& exit_registry() {
  static ExitRegistry registry;
  return registry;
}

// False once the application is closing: the caller drops the browser it just started.
bool registry_add(pid_t pid) {
  std::lock_guard hold(exit_registry().mu);
  if (exit_registry().closing) return false;
  exit_registry().pids.insert(pid);
  return true;
}
// Takes the browser off the registry; called before it is reaped, so a listed id never names another process.
void registry_remove(pid_t pid) {
  std::lock_guard hold(exit_registry().mu);
  exit_registry().pids.erase(pid);
}

std::string exit_text(const ProcessExit& exit) {
  if (exit.code) return fmt::format("exit status: {}", *exit.code);
  return fmt::format("signal: {}", exit.signal);
}

std::vector<std::string> launch_args(const fs::path& profile, std::uint16_t gate_port, bool headless) {
  std::vector<std::string> args{
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      // Every request goes through the gate, loopback included (the browser would go around a proxy for
      // loopback addresses by itself).
      fmt::format("--proxy-server=http://127.0.0.1:{}", gate_port),
      "--proxy-bypass-list=<-loopback>",
      // WebRTC would otherwise send UDP of its own, around the gate.
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-features=Translate,OptimizationHints,MediaRouter",
      "--password-store=basic",
      "--window-size=1280,900",
  };
  if (headless) args.insert(args.end(), {"--headless=new", "--hide-scrollbars", "--mute-audio"});
  args.emplace_back("about:blank");
  return args;
}

// How a wait on the browser's connection ended.
enum class LinkEnd { Message, Closed, TimedOut, Cancelled, Failed };

struct LinkRead {
  LinkEnd end = LinkEnd::Failed;
  std::string text;  // the message, or for Failed the error
};

// The next whole message of the browser.
LinkRead message_read(BrowserSession& session, Clock::time_point deadline, const CancelWake& wake) {
  for (;;) {
    if (const std::size_t end = session.inbox.find('\0'); end != std::string::npos) {
      LinkRead read{LinkEnd::Message, session.inbox.substr(0, end)};
      session.inbox.erase(0, end + 1);
      return read;
    }
    if (session.inbox.size() > kMessageLimit) return {LinkEnd::Failed, "the browser sent a message too large to read"};
    const PipeReadResult got = pipe_read_some(session.link.get(), session.inbox, kReadChunk, deadline, wake);
    switch (got.end) {
      case PipeRead::Data: continue;
      case PipeRead::End: return {LinkEnd::Closed, {}};
      case PipeRead::TimedOut: return {LinkEnd::TimedOut, {}};
      case PipeRead::Cancelled: return {LinkEnd::Cancelled, {}};
      case PipeRead::Failed: return {LinkEnd::Failed, got.error};
    }
  }
}

// Writes one message and its closing NUL; an error text when it could not.
std::optional<std::string> message_send(BrowserSession& session, std::string text, Clock::time_point deadline,
                                        const CancelWake& wake) {
  text.push_back('\0');
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t sent = ::send(session.link.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      left.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return fmt::format("Browser connection lost: {}", std::strerror(errno));
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (wait <= 0) return "The browser did not take the command in time";
    pollfd fds[2] = {{session.link.get(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, wake.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(wait, 60'000))) < 0 && errno != EINTR)
      return fmt::format("Browser connection lost: {}", std::strerror(errno));
    if (wake.cancel() && wake.cancel()->cancelled()) return "Cancelled";
  }
  return std::nullopt;
}

// Sends one command (to the page's session when `session_id` is set) and waits for its reply, passing over
// events and the late replies of commands given up on.
std::expected<Json, std::string> command_run(BrowserSession& session, std::string_view method, const Json& params,
                                             const std::string& session_id, const Cancel& cancel) {
  const std::uint64_t id = session.next_id.fetch_add(1);
  Json command = Json::object();
  command["id"] = id;
  command["method"] = method;
  command["params"] = params.is_object() ? params : Json::object();
  if (!session_id.empty()) command["sessionId"] = session_id;
  const CancelWake wake(&cancel);
  const auto deadline = Clock::now() + kCommandLimit;
  if (auto failed = message_send(session, json_dump(command), deadline, wake)) return std::unexpected(*failed);
  for (;;) {
    LinkRead message = message_read(session, deadline, wake);
    switch (message.end) {
      case LinkEnd::Message: break;
      case LinkEnd::Closed: return std::unexpected("The browser was closed");
      case LinkEnd::TimedOut: return std::unexpected(fmt::format("The browser did not answer {} in time", method));
      case LinkEnd::Cancelled: return std::unexpected("Cancelled");
      case LinkEnd::Failed: return std::unexpected(fmt::format("Browser connection lost: {}", message.text));
    }
    auto reply = json_parse(message.text);
    if (!reply || !reply->is_object()) continue;
    const auto found = reply->find("id");
    if (found == reply->end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id) continue;
    if (const auto error = reply->find("error"); error != reply->end()) {
      auto text = json_raw_str_arg(*error, "message");
      return std::unexpected(fmt::format("{}: {}", method, text ? *text : "failed"));
    }
    const auto result = reply->find("result");
    return result == reply->end() ? Json(nullptr) : std::move(*result);
  }
}

// A failure of the first command: a browser that ended right after its start is reported with its status.
std::string start_failure(BrowserSession& session, const std::string& error, const Cancel& cancel) {
  for (int check = 0; check < kExitChecks && !session.child.has_exited(); ++check)
    if (cancel.wait_for(kExitPause)) return error;
  if (!session.child.has_exited()) return error;
  registry_remove(session.child.pid());
  const ProcessExit exit = session.child.wait();
  return fmt::format("The browser closed right after starting ({}). If this profile is in use by another window, close it, or try again.",
                     exit_text(exit));
}

// The page to drive: the first page target, or a new blank one when the browser shows none in time.
std::expected<std::string, std::string> page_target_find(BrowserSession& session, const Cancel& cancel) {
  for (int attempt = 0; attempt < kTargetAttempts; ++attempt) {
    if (attempt > 0 && cancel.wait_for(kTargetPause)) return std::unexpected("Cancelled");
    auto targets = cdp_browser_call(session, "Target.getTargets", Json::object(), cancel);
    if (!targets) return std::unexpected(start_failure(session, targets.error(), cancel));
    if (targets->is_object() && targets->contains("targetInfos") && (*targets)["targetInfos"].is_array())
      for (const Json& target : (*targets)["targetInfos"])
        if (json_raw_str_arg(target, "type") == std::optional<std::string>("page"))
          if (auto id = json_raw_str_arg(target, "targetId")) return *id;
  }
  auto made = cdp_browser_call(session, "Target.createTarget", {{"url", "about:blank"}}, cancel);
  if (!made) return std::unexpected(made.error());
  if (auto id = json_raw_str_arg(*made, "targetId")) return *id;
  return std::unexpected("The browser has no page to control");
}
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}
}  // namespace

BrowserSession::~BrowserSession() {
  if (child.pid() > 0 && !child.exit()) registry_remove(child.pid());
}

void browser_session_kill(BrowserSession& session) {
  if (session.child.pid() <= 0 || session.child.exit()) return;
  registry_remove(session.child.pid());
  session.child.kill_group();
}

BrowserSlotLock& BrowserSlotLock::operator=(BrowserSlotLock&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void BrowserSlotLock::release() {
  if (!slot_) return;
  {
    std::lock_guard hold(slot_->mu);
    slot_->held = false;
  }
  slot_->freed.notify_one();
  slot_ = nullptr;
}

BrowserSlot& browser_state_init() {
  static BrowserSlot slot;
  return slot;
}

std::optional<BrowserSlotLock> browser_slot_lock(BrowserSlot& slot, const Cancel& cancel) {
  // Registered before the lock is taken: the callback takes it, and runs at once when already cancelled.
  CancelRegistration wake = cancel.on_cancel([&slot] {
    std::lock_guard hold(slot.mu);
    slot.freed.notify_all();
  });
  std::unique_lock hold(slot.mu);
  slot.freed.wait(hold, [&] { return !slot.held || cancel.cancelled(); });
  if (slot.held) return std::nullopt;
  slot.held = true;
  hold.unlock();
  return BrowserSlotLock(&slot);
}

std::optional<BrowserSlotLock> browser_slot_try_lock(BrowserSlot& slot) {
  std::lock_guard hold(slot.mu);
  if (slot.held) return std::nullopt;
  slot.held = true;
  return BrowserSlotLock(&slot);
}

std::expected<std::unique_ptr<BrowserSession>, std::string> browser_launch(const fs::path& data_dir, const ToolsConfig& tools,
                                                                           const Cancel& cancel) {
  auto program = browser_executable_find(tools.browser_path);
  if (!program)
    return std::unexpected(fmt::format(
        "No Chrome, Edge, Chromium or Brave was found on this computer. Install Google Chrome ({}) or set the browser path in Settings → Tools.",
        kChromeDownload));
  const fs::path profile = data_dir / "browser-profile";
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return std::unexpected(ec.message());
  // The profile holds the user's sign-ins: this account's alone, however the folder came to be.
  fs::permissions(profile, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(fmt::format("Could not make the browser profile private: {}", ec.message()));
  // Left by a browser that listened on a debugging port; nothing listens now.
  fs::remove(profile / "DevToolsActivePort", ec);

  auto session = std::make_unique<BrowserSession>();
  session->headless = tools.browser_headless;
  auto gate = BrowserGate::start();
  if (!gate) return std::unexpected(gate.error());
  session->gate = std::move(*gate);
  // One socket serves as both of the browser's pipes: a write to a browser that ended then fails without
  // a signal.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(fmt::format("Could not connect to the browser: {}", std::strerror(errno)));
  session->link.reset(ends[0]);
  UniqueFd theirs(ends[1]);
  ::fcntl(session->link.get(), F_SETFL, ::fcntl(session->link.get(), F_GETFL) | O_NONBLOCK);
  auto child = process_spawn(ProcessSpec{.program = program->string(),
                                         .args = launch_args(profile, session->gate->port(), tools.browser_headless),
                                         .in = StdioMode::Null,
                                         .out = StdioMode::Null,
                                         .err = StdioMode::Null,
                                         .pass_fds = {{3, theirs.get()}, {4, theirs.get()}}});
  theirs.reset();
  if (!child) return std::unexpected(fmt::format("Could not start {}: {}", program->string(), child.error().message));
  const pid_t pid = child->pid();
  session->child = std::move(*child);
  // From here on a failure drops the session, which kills the browser.
  if (!registry_add(pid)) return std::unexpected("The application is closing");
  auto target = page_target_find(*session, cancel);
  if (!target) return std::unexpected(target.error());
  auto attached = cdp_browser_call(*session, "Target.attachToTarget", {{"targetId", *target}, {"flatten", true}}, cancel);
  if (!attached) return std::unexpected(attached.error());
  auto page_session = json_raw_str_arg(*attached, "sessionId");
  if (!page_session) return std::unexpected("The browser did not attach to its page");
  session->target_id = *target;
  session->page_session = *page_session;
  // A page cannot leave files in the user's folders: no download is written anywhere.
  if (auto denied = cdp_browser_call(*session, "Browser.setDownloadBehavior", {{"behavior", "deny"}}, cancel); !denied)
    return std::unexpected(denied.error());
  return session;
}

std::expected<Json, std::string> cdp_call(BrowserSession& session, std::string_view method, const Json& params,
                                          const Cancel& cancel) {
  return command_run(session, method, params, session.page_session, cancel);
}

std::expected<Json, std::string> cdp_browser_call(BrowserSession& session, std::string_view method, const Json& params,
                                                  const Cancel& cancel) {
  return command_run(session, method, params, {}, cancel);
}

std::expected<std::string, std::string> browser_page_url(BrowserSession& session, const Cancel& cancel) {
  auto info = cdp_browser_call(session, "Target.getTargetInfo", {{"targetId", session.target_id}}, cancel);
  if (!info) return std::unexpected(info.error());
  if (info->is_object() && info->contains("targetInfo"))
    if (auto url = json_raw_str_arg((*info)["targetInfo"], "url")) return *url;
  return std::unexpected("The browser did not say where its page is");
}

std::expected<Json, std::string> cdp_evaluate(BrowserSession& session, std::string_view script, const Cancel& cancel) {
  Json params = {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
  auto result = cdp_call(session, "Runtime.evaluate", params, cancel);
  if (!result) return result;
  if (result->is_object() && result->contains("exceptionDetails")) {
    const Json& details = (*result)["exceptionDetails"];
    const Json* taken = nullptr;
    if (details.is_object() && details.contains("exception") && details["exception"].is_object() &&
        details["exception"].contains("description"))
      taken = &details["exception"]["description"];
    else if (details.is_object() && details.contains("text"))
      taken = &details["text"];
    if (taken && taken->is_string()) return std::unexpected(first_line(taken->get<std::string>()));
    return std::unexpected("script error");
  }
  if (result->is_object() && result->contains("result") && (*result)["result"].is_object() &&
      (*result)["result"].contains("value"))
    return (*result)["result"]["value"];
  return Json(nullptr);
}

void browser_wait_ready(BrowserSession& session, std::chrono::milliseconds timeout, const Cancel& cancel) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && !cancel.cancelled()) {
    auto state = cdp_evaluate(session, "document.readyState", cancel);
    if (state && *state == Json("complete")) return;
    // A browser that ended (killed at exit, or crashed) will never get ready: the caller reports it.
    if (!state && session.child.has_exited()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || cancel.wait_for(std::min<std::chrono::milliseconds>(kReadyPause, left))) return;
  }
}

std::expected<BrowserSession*, std::string> browser_session_ensure(BrowserSlotLock& lock, const fs::path& data_dir,
                                                                   const ToolsConfig& tools, BrowserLaunch launch,
                                                                   const Cancel& cancel) {
  std::unique_ptr<BrowserSession>& held = lock.session();
  if (held) {
    if (!held->child.has_exited() && held->headless == tools.browser_headless) return held.get();
    std::unique_ptr<BrowserSession> old = std::move(held);
    browser_session_kill(*old);
  }
  if (launch == BrowserLaunch::NotAllowed) return std::unexpected("No browser page is open. Call browser_open first.");
  auto made = browser_launch(data_dir, tools, cancel);
  if (!made) return std::unexpected(made.error());
  held = std::move(*made);
  return held.get();
}

void browser_kill_all_at_exit() {
  BrowserSlot& slot = browser_state_init();
  if (auto lock = browser_slot_try_lock(slot)) {
    if (std::unique_ptr<BrowserSession> session = std::move(lock->session())) browser_session_kill(*session);
  }
  // A tool call may hold the permit right now: its browser is killed all the same.
  std::lock_guard hold(exit_registry().mu);
  exit_registry().closing = true;
  for (pid_t pid : exit_registry().pids) ::kill(-pid, SIGKILL);
  exit_registry().pids.clear();
}

void browser_exit_reset_for_test() {
  std::lock_guard hold(exit_registry().mu);
  exit_registry().closing = false;
}

std::vector<pid_t> browser_pids_for_test() {
  std::lock_guard hold(exit_registry().mu);
  return {exit_registry().pids.begin(), exit_registry().pids.end()};
}

#include "tools/browser_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "platform/json_fields.h"
#include "platform/text.h"
#include "tools/browser_senders.h"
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
// How long a browser that is asked to close has for it before it is killed.
constexpr auto kCloseGrace = std::chrono::milliseconds(2000);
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

std::string ended_text(const std::string& why) {
  return why.empty() ? std::string("The browser was closed") : fmt::format("Browser connection lost: {}", why);
}

// Writes one message and its closing NUL; an error text when it could not.
std::optional<std::string> message_send(int fd, std::string text, Clock::time_point deadline, const CancelWake& wake) {
  text.push_back('\0');
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      left.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return fmt::format("Browser connection lost: {}", std::strerror(errno));
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (wait <= 0) return "The browser did not take the command in time";
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, wake.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(wait, 60'000))) < 0 && errno != EINTR)
      return fmt::format("Browser connection lost: {}", std::strerror(errno));
    if (wake.cancel() && wake.cancel()->cancelled()) return "Cancelled";
  }
  return std::nullopt;
}
}  // namespace

struct CdpLink {
  UniqueFd fd;    // our end of the socket the browser has as descriptors 3 and 4
  UniqueFd stop;  // an eventfd: the reader ends
  std::atomic<std::uint64_t> next_id{1};
  std::mutex write_mu;  // one message is written whole before the next
  std::mutex mu;
  std::condition_variable arrived;
  std::map<std::uint64_t, std::optional<Json>> replies;  // guarded by mu: the commands waiting, and their replies
  std::optional<std::string> ended;  // guarded by mu: why no reply will come any more ("" when the browser closed)
  // guarded by mu: by page session, the JavaScript dialogs dismissed since the tools last asked (how many,
  // and the first one's kind and text)
  std::map<std::string, std::pair<int, std::string>> dialogs;
  std::thread reader;
  // Judges the requests of the pages in contexts of their own by the document that sends them.
  std::unique_ptr<BrowserSenders> senders;

  CdpLink() = default;
  CdpLink(const CdpLink&) = delete;
  CdpLink& operator=(const CdpLink&) = delete;
  ~CdpLink() { shut(); }

  void end(std::string why) {
    {
      std::lock_guard hold(mu);
      if (!ended) ended = std::move(why);
    }
    arrived.notify_all();
  }
  // Ends the reader and every wait for a reply.
  void shut() {
    if (stop) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop.get(), &one, sizeof one);
    }
    if (reader.joinable()) reader.join();
    if (senders) senders->stop();
    end({});
  }
};

namespace {
// The text of one command: to a DevTools session (none: the browser), its method and parameters.
std::string command_text(std::uint64_t id, std::string_view method, const Json& params, const std::string& session) {
  Json command = Json::object();
  command["id"] = id;
  command["method"] = method;
  command["params"] = params.is_object() ? params : Json::object();
  if (!session.empty()) command["sessionId"] = session;
  return json_dump(command);
}

// Sends one command without waiting for its reply (nobody waits for it, so the reader passes it over).
void command_post(CdpLink& link, const SenderCommand& sent) {
  const std::string text = command_text(link.next_id.fetch_add(1), sent.method, sent.params, sent.session);
  const Cancel never;
  const CancelWake wake(&never);
  std::lock_guard writing(link.write_mu);
  (void)message_send(link.fd.get(), text, Clock::now() + std::chrono::seconds(2), wake);
}

// A page's JavaScript dialog would hold the page (and every command to it) until someone answers: it is
// dismissed at once, from the reader, and noted for the tool call on that page. Only leaving a page is
// let through (a page that asks before it is left cannot keep the tools on it).
void dialog_dismiss(CdpLink& link, const Json& message) {
  const std::string page_session = json_raw_str_arg(message, "sessionId").value_or("");
  const Json params = message.contains("params") && message["params"].is_object() ? message["params"] : Json::object();
  const std::string type = json_raw_str_arg(params, "type").value_or("dialog");
  {
    std::lock_guard hold(link.mu);
    auto& seen = link.dialogs[page_session];
    if (seen.first++ == 0) seen.second = type + ": " + truncate_chars(json_raw_str_arg(params, "message").value_or(""), 200);
  }
  command_post(link, {page_session, "Page.handleJavaScriptDialog", {{"accept", type == "beforeunload"}}});
}

// Hands a reply to the command that waits for it; events and replies nobody waits for are passed over.
void reply_deliver(CdpLink& link, std::string_view text) {
  auto message = json_parse(text);
  if (!message || !message->is_object()) return;
  const std::optional<std::string> method = json_raw_str_arg(*message, "method");
  if (method == std::optional<std::string>("Page.javascriptDialogOpening")) return dialog_dismiss(link, *message);
  if (method && link.senders && BrowserSenders::concerns(*method)) return link.senders->post(std::move(*message));
  const auto found = message->find("id");
  if (found == message->end() || !found->is_number_unsigned()) return;
  {
    std::lock_guard hold(link.mu);
    auto waiting = link.replies.find(found->get<std::uint64_t>());
    if (waiting == link.replies.end()) return;
    waiting->second = std::move(*message);
  }
  link.arrived.notify_all();
}

void link_read(CdpLink& link) {
  std::string inbox;
  std::size_t scanned = 0;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    pollfd fds[2] = {{link.fd.get(), POLLIN, 0}, {link.stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return link.end(std::strerror(errno));
    }
    if (fds[1].revents) return link.end({});
    const ssize_t got = ::recv(link.fd.get(), chunk.data(), chunk.size(), 0);
    if (got == 0) return link.end({});
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return link.end(std::strerror(errno));
    }
    inbox.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t begin = 0;
    for (std::size_t end; (end = inbox.find('\0', scanned)) != std::string::npos; scanned = begin = end + 1)
      reply_deliver(link, std::string_view(inbox).substr(begin, end - begin));
    inbox.erase(0, begin);
    scanned = inbox.size();
    if (inbox.size() > kMessageLimit) return link.end("the browser sent a message too large to read");
  }
}

// Sends one command (to a page's session when `session_id` is set) and waits for its reply. Any thread
// may call it while others wait for theirs.
std::expected<Json, std::string> command_run(CdpLink& link, std::string_view method, const Json& params,
                                             const std::string& session_id, const Cancel& cancel,
                                             std::chrono::milliseconds limit = kCommandLimit) {
  const std::uint64_t id = link.next_id.fetch_add(1);
  const std::string text = command_text(id, method, params, session_id);
  {
    std::lock_guard hold(link.mu);
    if (link.ended) return std::unexpected(ended_text(*link.ended));
    link.replies.emplace(id, std::nullopt);
  }
  struct Forget {
    CdpLink& link;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard hold(link.mu);
      link.replies.erase(id);
    }
  } forget{link, id};
  const CancelWake wake(&cancel);
  const auto deadline = Clock::now() + limit;
  {
    std::lock_guard writing(link.write_mu);
    if (auto failed = message_send(link.fd.get(), text, deadline, wake)) return std::unexpected(*failed);
  }
  // Registered before the lock is taken: the callback takes it, and runs at once when already cancelled.
  CancelRegistration woken = cancel.on_cancel([&link] {
    std::lock_guard hold(link.mu);
    link.arrived.notify_all();
  });
  std::unique_lock hold(link.mu);
  std::optional<Json>& slot = link.replies[id];
  link.arrived.wait_until(hold, deadline, [&] { return slot.has_value() || link.ended.has_value() || cancel.cancelled(); });
  if (!slot) {
    if (link.ended) return std::unexpected(ended_text(*link.ended));
    if (cancel.cancelled()) return std::unexpected("Cancelled");
    return std::unexpected(fmt::format("The browser did not answer {} in time", method));
  }
  Json reply = std::move(*slot);
  hold.unlock();
  if (const auto error = reply.find("error"); error != reply.end()) {
    auto text = json_raw_str_arg(*error, "message");
    return std::unexpected(fmt::format("{}: {}", method, text ? *text : "failed"));
  }
  const auto result = reply.find("result");
  return result == reply.end() ? Json(nullptr) : std::move(*result);
}

// Children get SIGKILL when the thread that started them ends, and each run has a thread of its own. The
// browser belongs to the program, not to the run whose call started it: it is started on a thread that
// lasts as long as the program.
Result<ChildProcess> spawn_for_the_program(const ProcessSpec& spec) {
  struct Spawner {
    std::mutex mu;
    std::condition_variable queued;
    std::deque<std::packaged_task<Result<ChildProcess>()>> jobs;  // guarded by mu
  };
  // Never destroyed: the thread waits on it until the program ends.
  static Spawner* const spawner = [] {
    auto* made = new Spawner;
    std::thread([made] {
      for (;;) {
        std::unique_lock hold(made->mu);
        made->queued.wait(hold, [made] { return !made->jobs.empty(); });
        auto job = std::move(made->jobs.front());
        made->jobs.pop_front();
        hold.unlock();
        job();
      }
    }).detach();
    return made;
  }();
  std::packaged_task<Result<ChildProcess>()> job([&spec] { return process_spawn(spec); });
  auto started = job.get_future();
  {
    std::lock_guard hold(spawner->mu);
    spawner->jobs.push_back(std::move(job));
  }
  spawner->queued.notify_one();
  return started.get();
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
  // A gate may wait for the browser's answer about its page: the connection ends first, so it stops waiting.
  if (link) link->shut();
  pages.clear();
  gate.reset();
  if (child.pid() > 0 && !child.exit()) registry_remove(child.pid());
}

void browser_session_kill(BrowserSession& session) {
  std::lock_guard hold(session.child_mu);
  if (session.child.pid() <= 0 || session.child.exit()) return;
  registry_remove(session.child.pid());
  session.child.kill_group();
}

bool browser_session_gone(BrowserSession& session) {
  {
    std::lock_guard hold(session.child_mu);
    if (session.child.has_exited()) return true;
  }
  if (!session.link) return true;
  std::lock_guard hold(session.link->mu);
  return session.link->ended.has_value();
}

void browser_session_end(BrowserSession& session, std::chrono::milliseconds grace) {
  if (!browser_session_gone(session)) {
    const Cancel never;
    const auto deadline = Clock::now() + grace;
    if (command_run(*session.link, "Browser.close", Json::object(), {}, never, grace))
      while (Clock::now() < deadline) {
        {
          std::lock_guard hold(session.child_mu);
          if (session.child.has_exited()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
  }
  browser_session_kill(session);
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
  slot_->freed.notify_all();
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

BrowserPagePermit& BrowserPagePermit::operator=(BrowserPagePermit&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, nullptr);
    conversation_ = std::move(other.conversation_);
  }
  return *this;
}

void BrowserPagePermit::release() {
  if (!slot_) return;
  {
    std::lock_guard hold(slot_->mu);
    slot_->busy.erase(conversation_);
  }
  slot_->freed.notify_all();
  slot_ = nullptr;
}

std::optional<BrowserPagePermit> browser_page_permit(BrowserSlot& slot, const std::string& conversation, const Cancel& cancel) {
  CancelRegistration wake = cancel.on_cancel([&slot] {
    std::lock_guard hold(slot.mu);
    slot.freed.notify_all();
  });
  std::unique_lock hold(slot.mu);
  slot.freed.wait(hold, [&] { return !slot.busy.contains(conversation) || cancel.cancelled(); });
  if (slot.busy.contains(conversation)) return std::nullopt;
  slot.busy.insert(conversation);
  hold.unlock();
  return BrowserPagePermit(&slot, conversation);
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
  session->link = std::make_shared<CdpLink>();
  CdpLink& link = *session->link;
  link.fd.reset(ends[0]);
  UniqueFd theirs(ends[1]);
  link.stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!link.stop) return std::unexpected(fmt::format("Could not connect to the browser: {}", std::strerror(errno)));
  ::fcntl(link.fd.get(), F_SETFL, ::fcntl(link.fd.get(), F_GETFL) | O_NONBLOCK);
  link.senders = std::make_unique<BrowserSenders>(
      [](const std::string& url) {
        const std::optional<WebUrl> origin = browser_url_origin(url);
        return origin && browser_host_judge(*origin).local;
      },
      [&link](const SenderCommand& command) { command_post(link, command); });
  link.reader = std::thread([&link] { link_read(link); });
  auto child = spawn_for_the_program(ProcessSpec{.program = program->string(),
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
  return command_run(*session.link, method, params, session.page_session, cancel);
}

std::expected<Json, std::string> cdp_call(BrowserSession& session, BrowserPage& page, std::string_view method, const Json& params,
                                          const Cancel& cancel) {
  if (page.page_session.empty()) return std::unexpected("No browser page is open. Call browser_open first.");
  return command_run(*session.link, method, params, page.page_session, cancel);
}

std::expected<Json, std::string> cdp_browser_call(BrowserSession& session, std::string_view method, const Json& params,
                                                  const Cancel& cancel) {
  return command_run(*session.link, method, params, {}, cancel);
}

namespace {
// The origin of a document as its frame holds it: kGateBlankPage for a blank page of no one's origin, ""
// for any other opaque or unknown origin.
std::string document_origin(const Json& tree) {
  const Json* frame = nullptr;
  if (tree.is_object() && tree.contains("frameTree") && tree["frameTree"].is_object() && tree["frameTree"].contains("frame"))
    frame = &tree["frameTree"]["frame"];
  if (!frame || !frame->is_object()) return {};
  const std::string url = json_raw_str_arg(*frame, "url").value_or("");
  const std::optional<WebUrl> origin = browser_url_origin(json_raw_str_arg(*frame, "securityOrigin").value_or(""));
  if (origin) return browser_origin_text(*origin);
  return url == kGateBlankPage ? std::string(kGateBlankPage) : std::string();
}

std::expected<std::string, std::string> frame_origin(CdpLink& link, const std::string& page_session, const Cancel& cancel) {
  auto tree = command_run(link, "Page.getFrameTree", Json::object(), page_session, cancel);
  if (!tree) return std::unexpected(tree.error());
  return document_origin(*tree);
}

// The origin of the tools' page: the one its address carries, else (a blank or data: page) its document's
// own, which only its frame can tell. The frame is asked only then: its answer comes from the page's own
// process, which a busy script or a navigation under way holds up.
std::expected<std::string, std::string> target_origin(CdpLink& link, const std::string& url, const std::string& page_session,
                                                      const Cancel& cancel) {
  if (const std::optional<WebUrl> origin = browser_url_origin(url)) return browser_origin_text(*origin);
  if (page_session.empty()) return std::string();
  return frame_origin(link, page_session, cancel);
}

// What the gate of a page's context judges a local request by: the origin of the page and of everything
// else in the context that can make requests (a frame's or a dedicated worker's page is listed itself, a
// shared or service worker by its own address; the browser's own interface pieces load nothing of the web). Only the browser process is asked: the page's own process
// answers nothing while a navigation that waits for this very judgement is under way. The page's blank
// start is told apart by its address alone: what a script could have written into a blank page is gone
// once the tools have moved the page to a blank page of their own, the only moment it counts as allowed
// (GatePolicy's moving).
GateSources page_sources(std::weak_ptr<CdpLink> weak, std::string context_id, std::string target_id) {
  return [weak = std::move(weak), context_id = std::move(context_id),
          target_id = std::move(target_id)]() -> std::expected<std::vector<std::string>, std::string> {
    const std::shared_ptr<CdpLink> link = weak.lock();
    if (!link) return std::unexpected("the browser is gone");
    const Cancel never;
    auto targets = command_run(*link, "Target.getTargets", Json::object(), {}, never);
    if (!targets) return std::unexpected(targets.error());
    if (!targets->is_object() || !targets->contains("targetInfos") || !(*targets)["targetInfos"].is_array())
      return std::unexpected("the browser did not list its pages");
    std::vector<std::string> origins;
    bool own_found = false;
    for (const Json& target : (*targets)["targetInfos"]) {
      if (json_raw_str_arg(target, "browserContextId") != std::optional<std::string>(context_id)) continue;
      const std::string type = json_raw_str_arg(target, "type").value_or("");
      // A frame or a dedicated worker belongs to a page of the context, which is judged itself.
      if (type == "iframe" || type == "worker" || type == "browser" || type == "browser_ui" || type == "tab") continue;
      const bool own = json_raw_str_arg(target, "targetId") == std::optional<std::string>(target_id);
      own_found = own_found || own;
      const std::string url = json_raw_str_arg(target, "url").value_or("");
      const std::optional<WebUrl> origin = browser_url_origin(url);
      // While the tools move it from their blank page, the page shows no address at all until the move commits.
      const bool blank = own && (url == kGateBlankPage || url.empty());
      origins.push_back(origin ? browser_origin_text(*origin) : blank ? std::string(kGateBlankPage) : std::string());
    }
    if (!own_found) return std::unexpected("the page is gone");
    return origins;
  };
}

bool same_run(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

namespace {
// Attaches to a page target; its JavaScript dialogs are announced from then on, so each is dismissed as it
// opens instead of holding the page.
std::expected<std::string, std::string> page_attach(BrowserSession& session, const std::string& target, const Cancel& cancel) {
  auto attached = cdp_browser_call(session, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, cancel);
  if (!attached) return std::unexpected(attached.error());
  auto page_session = json_raw_str_arg(*attached, "sessionId");
  if (!page_session) return std::unexpected("The browser did not attach to its page");
  if (auto enabled = command_run(*session.link, "Page.enable", Json::object(), *page_session, cancel); !enabled)
    return std::unexpected(enabled.error());
  return *page_session;
}

// The cookies of a context as the browser would take them back into another one (partitioned ones stay).
Json cookies_carried(BrowserSession& session, const std::string& context_id, const Cancel& cancel) {
  Json carried = Json::array();
  auto got = cdp_browser_call(session, "Storage.getCookies", {{"browserContextId", context_id}}, cancel);
  if (!got || !got->is_object() || !got->contains("cookies") || !(*got)["cookies"].is_array()) return carried;
  for (const Json& cookie : (*got)["cookies"]) {
    if (!cookie.is_object() || (cookie.contains("partitionKey") && !cookie["partitionKey"].is_null())) continue;
    const std::string domain = json_raw_str_arg(cookie, "domain").value_or("");
    const std::string path = json_raw_str_arg(cookie, "path").value_or("/");
    Json param = {{"name", cookie.value("name", "")}, {"value", cookie.value("value", "")}, {"path", path}};
    // A cookie of its host alone is set by its address, one of a domain by the domain.
    if (domain.starts_with('.'))
      param["domain"] = domain;
    else
      param["url"] = std::string(cookie.value("secure", false) ? "https://" : "http://") + domain + path;
    for (const char* field : {"secure", "httpOnly", "sameSite", "priority", "sourceScheme", "sourcePort"})
      if (cookie.contains(field)) param[field] = cookie[field];
    if (!cookie.value("session", false) && cookie.contains("expires")) param["expires"] = cookie["expires"];
    carried.push_back(std::move(param));
  }
  return carried;
}

// Ends what the page holds: its context of its own (whose gate first stops carrying anything local, so
// nothing its documents left under way gets through meanwhile), or its page in the default context.
void page_leave(BrowserSession& session, BrowserPage& page, const Cancel& cancel) {
  if (page.gate) {
    page.gate->policy_set(GatePolicy{});
    page.gate->sources_set(nullptr);
  }
  if (!page.context_id.empty())
    (void)cdp_browser_call(session, "Target.disposeBrowserContext", {{"browserContextId", page.context_id}}, cancel);
  else if (!page.target_id.empty())
    (void)cdp_browser_call(session, "Target.closeTarget", {{"targetId", page.target_id}}, cancel);
  page.gate.reset();
  page.context_id.clear();
  page.target_id.clear();
  page.page_session.clear();
}
}  // namespace

std::expected<BrowserPage*, std::string> browser_page_take(BrowserSession& session, const std::string& conversation,
                                                          std::weak_ptr<const void> run, BrowserLaunch launch,
                                                          const Cancel& cancel) {
  auto found = session.pages.find(conversation);
  if (found == session.pages.end() || found->second->target_id.empty()) {
    if (launch == BrowserLaunch::NotAllowed) return std::unexpected("No browser page is open. Call browser_open first.");
    if (found == session.pages.end()) found = session.pages.emplace(conversation, std::make_unique<BrowserPage>()).first;
  }
  BrowserPage& page = *found->second;
  if (!same_run(page.run, run)) {
    // What an earlier run's approvals let into a context of its own is not read again without the gate.
    if (!page.context_id.empty())
      if (auto cleared = command_run(*session.link, "Network.clearBrowserCache", Json::object(), page.page_session, cancel); !cleared)
        return std::unexpected(cleared.error());
    page.run = std::move(run);
    page.approvals.clear();
  }
  return &page;
}

std::expected<void, std::string> browser_page_place(BrowserSession& session, BrowserPage& page, bool own_context,
                                                    const Cancel& cancel) {
  if (!own_context && page.context_id.empty() && !page.target_id.empty()) return {};
  const Json cookies = page.context_id.empty() ? Json::array() : cookies_carried(session, page.context_id, cancel);
  page_leave(session, page, cancel);
  if (!own_context) {
    auto made = cdp_browser_call(session, "Target.createTarget", {{"url", "about:blank"}}, cancel);
    auto target = made ? json_raw_str_arg(*made, "targetId") : std::nullopt;
    if (!target) return std::unexpected(made ? std::string("The browser did not open a page") : made.error());
    page.target_id = *target;
    auto attached = page_attach(session, page.target_id, cancel);
    if (!attached) {
      page_leave(session, page, cancel);
      return std::unexpected(attached.error());
    }
    page.page_session = *attached;
    return {};
  }
  auto gate = BrowserGate::start();
  if (!gate) return std::unexpected(gate.error());
  auto context = cdp_browser_call(session, "Target.createBrowserContext",
                                  {{"proxyServer", fmt::format("http://127.0.0.1:{}", (*gate)->port())},
                                   {"proxyBypassList", "<-loopback>"},
                                   {"disposeOnDetach", false}},
                                  cancel);
  if (!context) return std::unexpected(context.error());
  auto context_id = json_raw_str_arg(*context, "browserContextId");
  if (!context_id) return std::unexpected("The browser did not make a context for the page");
  page.gate = std::move(*gate);
  page.context_id = *context_id;
  // From here on a failure leaves no context behind.
  auto failed = [&](std::string why) -> std::expected<void, std::string> {
    page_leave(session, page, cancel);
    return std::unexpected(std::move(why));
  };
  auto made = cdp_browser_call(session, "Target.createTarget", {{"url", "about:blank"}, {"browserContextId", page.context_id}}, cancel);
  auto target = made ? json_raw_str_arg(*made, "targetId") : std::nullopt;
  if (!target) return failed(made ? std::string("The browser did not open a page") : made.error());
  page.target_id = *target;
  auto attached = page_attach(session, page.target_id, cancel);
  if (!attached) return failed(attached.error());
  page.page_session = *attached;
  // Its requests are held for the judge of their senders before it loads anything.
  session.link->senders->watch(page.page_session);
  for (const SenderCommand& command : SenderState::watch_commands(page.page_session))
    if (auto enabled = command_run(*session.link, command.method, command.params, command.session, cancel); !enabled)
      return failed(enabled.error());
  // No download is written anywhere from this context either.
  if (auto denied = cdp_browser_call(session, "Browser.setDownloadBehavior", {{"behavior", "deny"}, {"browserContextId", page.context_id}}, cancel);
      !denied)
    return failed(denied.error());
  if (!cookies.empty())
    (void)cdp_browser_call(session, "Storage.setCookies", {{"cookies", cookies}, {"browserContextId", page.context_id}}, cancel);
  page.gate->sources_set(page_sources(session.link, page.context_id, page.target_id));
  return {};
}

BrowserGate& browser_page_gate(BrowserSession& session, BrowserPage& page) { return page.gate ? *page.gate : *session.gate; }

bool browser_page_close(BrowserSession& session, const std::string& conversation, const Cancel& cancel) {
  auto found = session.pages.find(conversation);
  if (found == session.pages.end()) return false;
  const bool open = !found->second->target_id.empty();
  page_leave(session, *found->second, cancel);
  session.pages.erase(found);
  return open;
}

std::pair<int, std::string> browser_dialogs_take(BrowserSession& session, const BrowserPage& page) {
  std::lock_guard hold(session.link->mu);
  auto found = session.link->dialogs.find(page.page_session);
  if (found == session.link->dialogs.end()) return {0, {}};
  auto taken = std::move(found->second);
  session.link->dialogs.erase(found);
  return taken;
}

std::expected<std::string, std::string> browser_page_origin(BrowserSession& session, BrowserPage& page, const std::string& url,
                                                            const Cancel& cancel) {
  auto origin = target_origin(*session.link, url, page.page_session, cancel);
  if (!origin) return origin;
  return *origin == kGateBlankPage ? std::string() : *origin;
}

namespace {
std::expected<std::string, std::string> target_url(BrowserSession& session, const std::string& target_id, const Cancel& cancel) {
  auto info = cdp_browser_call(session, "Target.getTargetInfo", {{"targetId", target_id}}, cancel);
  if (!info) return std::unexpected(info.error());
  if (info->is_object() && info->contains("targetInfo"))
    if (auto url = json_raw_str_arg((*info)["targetInfo"], "url")) return *url;
  return std::unexpected("The browser did not say where its page is");
}

std::expected<Json, std::string> evaluate_in(CdpLink& link, const std::string& page_session, std::string_view script, const Cancel& cancel) {
  Json params = {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
  auto result = command_run(link, "Runtime.evaluate", params, page_session, cancel);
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

void wait_ready_in(BrowserSession& session, const std::string& page_session, std::chrono::milliseconds timeout, const Cancel& cancel) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && !cancel.cancelled()) {
    auto state = evaluate_in(*session.link, page_session, "document.readyState", cancel);
    if (state && *state == Json("complete")) return;
    // A browser that ended (killed at exit, or crashed) will never get ready: the caller reports it.
    if (!state && browser_session_gone(session)) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || cancel.wait_for(std::min<std::chrono::milliseconds>(kReadyPause, left))) return;
  }
}
}  // namespace

std::expected<std::string, std::string> browser_page_url(BrowserSession& session, const Cancel& cancel) {
  return target_url(session, session.target_id, cancel);
}

std::expected<std::string, std::string> browser_page_url(BrowserSession& session, BrowserPage& page, const Cancel& cancel) {
  if (page.target_id.empty()) return std::unexpected("No browser page is open. Call browser_open first.");
  return target_url(session, page.target_id, cancel);
}

std::expected<Json, std::string> cdp_evaluate(BrowserSession& session, std::string_view script, const Cancel& cancel) {
  return evaluate_in(*session.link, session.page_session, script, cancel);
}

std::expected<Json, std::string> cdp_evaluate(BrowserSession& session, BrowserPage& page, std::string_view script, const Cancel& cancel) {
  if (page.page_session.empty()) return std::unexpected("No browser page is open. Call browser_open first.");
  return evaluate_in(*session.link, page.page_session, script, cancel);
}

void browser_wait_ready(BrowserSession& session, std::chrono::milliseconds timeout, const Cancel& cancel) {
  wait_ready_in(session, session.page_session, timeout, cancel);
}

void browser_wait_ready(BrowserSession& session, BrowserPage& page, std::chrono::milliseconds timeout, const Cancel& cancel) {
  wait_ready_in(session, page.page_session, timeout, cancel);
}

std::expected<BrowserSession*, std::string> browser_session_ensure(BrowserSlotLock& lock, const fs::path& data_dir,
                                                                   const ToolsConfig& tools, BrowserLaunch launch,
                                                                   const Cancel& cancel) {
  std::shared_ptr<BrowserSession>& held = lock.session();
  if (held) {
    if (!browser_session_gone(*held) && held->headless == tools.browser_headless) return held.get();
    // Closed rather than killed where it still runs: a change of the headless setting keeps the sign-ins.
    std::shared_ptr<BrowserSession> old = std::move(held);
    browser_session_end(*old, kCloseGrace);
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
    // Closed with a short grace, so that the profile keeps the last sign-ins; a call that still uses it
    // gets an error.
    if (std::shared_ptr<BrowserSession> session = std::move(lock->session())) browser_session_end(*session, kCloseGrace);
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

#include "tools/browser_session.h"

#include <signal.h>

#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/http_client.h"
#include "platform/json_fields.h"
#include "platform/text.h"
#include "tools/media_choice.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kPortTries = 150;
constexpr auto kPortPause = std::chrono::milliseconds(100);
constexpr int kTargetAttempts = 30;
constexpr auto kTargetPause = std::chrono::milliseconds(200);
constexpr long kDiscoveryTimeoutMs = 5'000;
constexpr auto kCommandLimit = std::chrono::seconds(30);
constexpr auto kReadyPause = std::chrono::milliseconds(250);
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

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> launch_args(const fs::path& profile, bool headless) {
  std::vector<std::string> args{
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--user-data-dir=" + profile.string(),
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

// Waits for the port file; the browser's own exit ends the wait early.
std::expected<std::uint16_t, std::string> port_discover(BrowserSession& session, const fs::path& port_file,
                                                        const Cancel& cancel) {
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    if (auto port = devtools_port_parse(file_text(port_file))) return *port;
    if (session.child.has_exited()) {
      registry_remove(session.child.pid());
      const ProcessExit exit = session.child.wait();
      return std::unexpected(fmt::format(
          "The browser closed right after starting ({}). If this profile is in use by another window, close it, or try again.",
          exit_text(exit)));
    }
    if (cancel.wait_for(kPortPause)) return std::unexpected("Cancelled");
  }
  return std::unexpected("The browser did not open its debugging port in time");
}

std::optional<std::string> page_address_from_list(const std::string& body) {
  auto targets = json_parse(body);
  if (!targets || !targets->is_array()) return std::nullopt;
  for (const Json& target : *targets) {
    if (!target.is_object() || json_raw_str_arg(target, "type") != std::optional<std::string>("page")) continue;
    return json_raw_str_arg(target, "webSocketDebuggerUrl");
  }
  return std::nullopt;
}

std::expected<std::string, std::string> target_discover(std::uint16_t port, const Cancel& cancel) {
  auto client = http_client_new(HttpClientConfig{.no_proxy = true});
  if (!client) return std::unexpected(client.error().message);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  for (int attempt = 0; attempt < kTargetAttempts; ++attempt) {
    if (attempt > 0 && cancel.wait_for(kTargetPause)) return std::unexpected("Cancelled");
    auto list = http_send(*client, HttpRequest{.url = base + "/json/list", .timeout_ms = kDiscoveryTimeoutMs}, &cancel);
    if (list)
      if (auto address = page_address_from_list(list->body)) return *address;
  }
  auto made = http_send(*client, HttpRequest{.method = "PUT", .url = base + "/json/new?about:blank", .timeout_ms = kDiscoveryTimeoutMs},
                        &cancel);
  if (!made) return std::unexpected(made.error().message);
  auto target = json_parse(made->body);
  if (!target) return std::unexpected("The browser's answer is not JSON");
  if (auto address = json_raw_str_arg(*target, "webSocketDebuggerUrl")) return *address;
  return std::unexpected("The browser has no page to control");
}

bool debugging_address_local(std::string_view address) {
  return address.size() > 14 && (address.starts_with("ws://127.0.0.1:") || address.starts_with("ws://localhost:"));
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

std::optional<std::uint16_t> devtools_port_parse(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim(line);
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty() || line.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char ch : line) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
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
  const fs::path port_file = profile / "DevToolsActivePort";
  fs::remove(port_file, ec);

  auto session = std::make_unique<BrowserSession>();
  session->headless = tools.browser_headless;
  auto child = process_spawn(ProcessSpec{.program = program->string(),
                                         .args = launch_args(profile, tools.browser_headless),
                                         .in = StdioMode::Null,
                                         .out = StdioMode::Null,
                                         .err = StdioMode::Null});
  if (!child) return std::unexpected(fmt::format("Could not start {}: {}", program->string(), child.error().message));
  const pid_t pid = child->pid();
  session->child = std::move(*child);
  // From here on a failure drops the session, which kills the browser.
  if (!registry_add(pid)) return std::unexpected("The application is closing");
  auto port = port_discover(*session, port_file, cancel);
  if (!port) return std::unexpected(port.error());
  auto address = target_discover(*port, cancel);
  if (!address) return std::unexpected(address.error());
  if (!debugging_address_local(*address)) return std::unexpected("Unexpected debugging address");
  auto socket = ws_connect(*address, WsOptions{}, &cancel);
  if (!socket) return std::unexpected(fmt::format("Could not connect to the browser: {}", socket.error().message));
  session->socket = std::move(*socket);
  return session;
}

std::expected<Json, std::string> cdp_call(BrowserSession& session, std::string_view method, const Json& params,
                                          const Cancel& cancel) {
  const std::uint64_t id = session.next_id.fetch_add(1);
  Json command = Json::object();
  command["id"] = id;
  command["method"] = method;
  command["params"] = params.is_object() ? params : Json::object();
  if (auto sent = ws_send_text(session.socket, json_dump(command), &cancel); !sent)
    return std::unexpected(sent.error().code == "CANCELLED" ? "Cancelled"
                                                            : fmt::format("Browser connection lost: {}", sent.error().message));
  const auto deadline = Clock::now() + kCommandLimit;
  for (;;) {
    auto message = ws_read(session.socket, deadline, &cancel);
    if (!message) {
      if (message.error().code == "TIMEOUT") return std::unexpected(fmt::format("The browser did not answer {} in time", method));
      if (message.error().code == "CANCELLED") return std::unexpected("Cancelled");
      return std::unexpected(fmt::format("Browser connection lost: {}", message.error().message));
    }
    if (message->kind == WsKind::Close) return std::unexpected("The browser was closed");
    if (message->kind != WsKind::Text) continue;
    auto reply = json_parse(message->data);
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

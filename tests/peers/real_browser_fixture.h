// The fixture of the tests that drive Debian's real chromium: a temporary data folder, a loopback server
// for the pages, and a fake approver. Chromium could reach the internet, so these run only where the
// process has no network but loopback (tests/e2e/real_browser.sh runs the binary inside `unshare -n` with
// lo up); elsewhere they are skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runs/run_context.h"
#include "support/approval_fake.h"
#include "support/fake_http_server.h"
#include "support/network_isolation.h"
#include "support/test_core.h"
#include "tools/browser_session.h"
#include "tools/browser_tools.h"

namespace real_browser {
namespace fs = std::filesystem;

// Debian's chromium with the flags it needs as root on a closed network, and any `extra` ones.
inline fs::path chromium_wrapper(const fs::path& dir, const std::string& extra = "") {
  const fs::path script = dir / "chromium-wrapper";
  std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic "
                           "--disable-background-networking --disable-component-update --disable-sync " +
                               extra + " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

constexpr std::string_view kFixture = R"HTML(<!doctype html><title>Fixture</title>
<body>
<div id="part"><p>Only this part.</p></div>
<input type="hidden" name="h" value="hidden">
<button style="display:none">Invisible</button>
<button style="width:0;height:0;padding:0;border:0">Zero</button>
<a href="/signup">Sign up</a>
<button id="sign">Sign</button>
<input type="password" name="pw" value="hunter2">
<input name="card" autocomplete="cc-number" placeholder="Card">
<div contenteditable="true" aria-label="Notes">old notes</div>
<form action="/submitted"><input name="name" placeholder="Your name"><button>Send</button></form>
<a href="/x?q=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA">Long</a>
<div style="height:4000px">tall</div>
<p>The end.</p>
</body>)HTML";

// A public address (as a proxy in "fake-IP" mode hands out) that the test puts on the loopback interface
// of its own network namespace: what a site of the internet looks like to the browser's gate, with nothing
// leaving the machine.
constexpr std::string_view kPublicAddress = "198.18.0.10";
inline bool public_address_up() {
  const std::string address(kPublicAddress);
  return std::system(("ip -4 addr show dev lo | grep -q 'inet " + address + "/' || ip addr add " + address + "/32 dev lo").c_str()) == 0;
}

// A logging HTTP server on another address of this machine (one the test put on the loopback of its own
// network namespace), on `port` or one the system picks: each route answers with fixed content.
class AddressServer {
 public:
  explicit AddressServer(std::string host, int port = 0) : host_(std::move(host)) {
    server_.set_keep_alive_max_count(1);
    const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard hold(mu_);
        requests_.push_back(req.method + " " + req.path);
      }
      for (const auto& [path, handler] : handlers_)
        if (path == req.path) return handler(req, res);
      for (const auto& [path, answer] : routes_)
        if (path == req.path) return res.set_content(answer.first, answer.second);
      res.status = 404;
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    port_ = port > 0 ? (server_.bind_to_port(host_, port) ? port : -1) : server_.bind_to_any_port(host_);
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      wait_until_serving(server_, "address server");
    }
  }
  ~AddressServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  AddressServer(const AddressServer&) = delete;
  AddressServer& operator=(const AddressServer&) = delete;

  bool listening() const { return port_ > 0; }
  std::string base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  // Routes are set before the browser is pointed at the server.
  void route(std::string path, std::string content, std::string type = "text/html") {
    routes_.emplace_back(std::move(path), std::make_pair(std::move(content), std::move(type)));
  }
  // A route answered by `handler` (which may wait, bounded, as a slow site would).
  void handle(std::string path, std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    handlers_.emplace_back(std::move(path), std::move(handler));
  }
  // "METHOD /path" of every request so far.
  std::vector<std::string> requests() const {
    std::lock_guard hold(mu_);
    return requests_;
  }

 private:
  std::string host_;
  httplib::Server server_;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> routes_;
  std::vector<std::pair<std::string, std::function<void(const httplib::Request&, httplib::Response&)>>> handlers_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  int port_ = -1;
  std::thread thread_;
};

// The roads by which a page's script can send a request to `other` (a base address), one table: each entry
// names the form and starts the request, and the page posts what came of them to its own "/done".
constexpr std::string_view kRequestForms = R"JS(
const settle = (p) => Promise.race([p, new Promise(r => setTimeout(() => r('timeout'), 4000))]).catch(() => 'error');
const element = (tag, attrs) => new Promise(r => {
  const e = document.createElement(tag); e.onload = () => r('loaded'); e.onerror = () => r('error');
  Object.assign(e, attrs); document.body.append(e);
});
const forms = {
  img: () => element('img', {src: other + '/img'}),
  script: () => element('script', {src: other + '/script.js'}),
  style: () => element('link', {rel: 'stylesheet', href: other + '/style.css'}),
  frame: () => element('iframe', {src: other + '/frame'}),
  object: () => element('object', {data: other + '/object'}),
  fetch_get: () => fetch(other + '/fetch').then(r => r.text()),
  fetch_no_cors: () => fetch(other + '/no-cors', {mode: 'no-cors', method: 'POST', body: 'x'}).then(() => 'sent'),
  fetch_post: () => fetch(other + '/delete-all', {method: 'POST', body: 'x'}).then(r => r.text()),
  xhr: () => new Promise(r => { const x = new XMLHttpRequest(); x.onloadend = () => r(x.responseText); x.open('POST', other + '/xhr'); x.send('x'); }),
  websocket: () => new Promise(r => { const s = new WebSocket(other.replace('http', 'ws') + '/ws'); s.onopen = () => r('open'); s.onerror = () => r('error'); }),
  event_source: () => new Promise(r => { const e = new EventSource(other + '/events'); e.onopen = () => r('open'); e.onerror = () => { e.close(); r('error'); }; }),
  beacon: () => Promise.resolve(navigator.sendBeacon(other + '/beacon', 'x')),
  worker: () => new Promise(r => {
    const w = new Worker(URL.createObjectURL(new Blob([`fetch(${JSON.stringify(other)} + '/worker').then(x => x.text()).then(t => postMessage(t), () => postMessage('error'))`])));
    w.onmessage = (e) => r(e.data);
  }),
  form_post: () => new Promise(r => {
    const f = document.createElement('iframe'); f.name = 'sink'; document.body.append(f); f.onload = () => r('posted');
    const x = document.createElement('form'); x.method = 'post'; x.action = other + '/delete-all'; x.target = 'sink';
    document.body.append(x); x.submit();
  }),
  popup: () => new Promise(r => {
    const w = window.open(other + '/popup');
    setTimeout(() => { if (w) w.close(); setTimeout(() => r('opened'), 1000); }, 1500);
  }),
};
(async () => {
  const out = {};
  for (const [name, start] of Object.entries(forms)) out[name] = await settle(start());
  document.getElementById('out').textContent = JSON.stringify(out);
  await fetch('/done', {method: 'POST', body: JSON.stringify(out)});
})();
)JS";

// A page that tries every request form against `other` once loaded.
inline std::string request_forms_page(const std::string& other) {
  return "<title>Forms</title><p id=\"out\">pending</p><script>const other = " + Json(other).dump() + ";" +
         std::string(kRequestForms) + "</script>";
}

// Waits (bounded) until `server` got a request for `path`.
inline bool got_request(const FakeHttpServer& server, std::string_view path) {
  for (int i = 0; i < 1200; ++i) {
    for (const auto& r : server.requests())
      if (r.path == path) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The address of a conversation's page as the browser holds it ("" when it has none), read between tool
// calls; with `ready_wait`, once the page has loaded (bounded by it).
inline std::string page_url_of(const std::string& conversation, std::chrono::milliseconds ready_wait = {}) {
  const Cancel never;
  auto lock = browser_slot_lock(browser_state_init(), never);
  if (!lock || !lock->session()) return {};
  auto found = lock->session()->pages.find(conversation);
  if (found == lock->session()->pages.end() || found->second->target_id.empty()) return {};
  if (ready_wait.count() > 0) browser_wait_ready(*lock->session(), *found->second, ready_wait, never);
  return browser_page_url(*lock->session(), *found->second, never).value_or("");
}

class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_isolated()) GTEST_SKIP() << "needs a network namespace with loopback only";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    tools.browser_path = chromium_wrapper(core.dir.path()).string();
    server.route("GET", "/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kFixture), "text/html");
    });
    server.route("GET", "/(signup|submitted|x)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<title>" + req.path + "</title><p>Arrived at " + req.path + "</p>", "text/html");
    });
    server.route("GET", "/links", [](const httplib::Request&, httplib::Response& res) {
      std::string html = "<title>Links</title>";
      for (int i = 1; i <= 200; ++i) html += "<a href=\"/l" + std::to_string(i) + "\">link " + std::to_string(i) + "</a><br>";
      res.set_content(html, "text/html");
    });
    ctx.permission_mode = "acceptEdits";
  }
  void TearDown() override {
    if (IsSkipped()) return;
    (void)run("browser_close", Json::object());
    // Whatever a test's other conversations left open ends with it.
    if (auto lock = browser_slot_try_lock(browser_state_init()))
      if (std::shared_ptr<BrowserSession> left = std::move(lock->session())) browser_session_kill(*left);
  }

  ToolOutput run(std::string_view tool, const Json& input) {
    return browser_tool_run(tool, *core.core, ctx, tools, input, approvals_options.ask);
  }
  std::string page(std::string_view path) const { return server.base_url() + std::string(path); }

  TestCore core;
  FakeHttpServer server;
  ToolsConfig tools;
  RunContext ctx;
  ApprovalFake approvals;
  ToolExecOptions approvals_options = approvals.options();
};
// A run of conversation `conversation` in permission mode `mode`.
inline RunContext run_of(const std::string& conversation, const std::string& mode) {
  RunContext ctx;
  ctx.session_id = conversation;
  ctx.permission_mode = mode;
  return ctx;
}

}  // namespace real_browser

using real_browser::AddressServer;
using real_browser::chromium_wrapper;
using real_browser::got_request;
using real_browser::kPublicAddress;
using real_browser::public_address_up;
using real_browser::RealBrowser;
using real_browser::request_forms_page;

// What a page in the agent's browser may reach, against Debian's real chromium: the user approves one page
// of a local service, and a second local service stands beside it that nobody approved. The page tries
// every road to the second one (moving there itself, subresources, redirects, a name that answers apart),
// and nothing of it may leave the browser before the user was asked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "peers/real_browser_fixture.h"
#include "tools/browser_session.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kLocalQuestion = "Open a local or private address in the browser: ";

// Answers yes to every question but the local-address ones, and to those only for `allowed`.
ApprovalAsk approve_only(ApprovalFake& approvals, std::function<bool(std::string_view)> allowed) {
  return [&approvals, allowed](AppCore&, const RunContext&, std::string_view tool, std::string_view question,
                               std::string_view) {
    approvals.asked.emplace_back(tool, question);
    if (!question.starts_with(kLocalQuestion)) return true;
    return allowed(question.substr(kLocalQuestion.size()));
  };
}

bool asked_about(const ApprovalFake& approvals, const std::string& address) {
  for (const auto& [tool, question] : approvals.asked)
    if (question == std::string(kLocalQuestion) + address) return true;
  return false;
}

// The ports this network namespace listens on over TCP (IPv4 and IPv6).
std::set<int> listening_ports() {
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Whether 127.0.0.1:port answers `request` with text that holds `needle` (read for at most 5 s). System
// calls and a fixed buffer only, so that a forked child of this threaded process may call it.
bool answers_with(int port, std::string_view request, std::string_view needle) {
  static char reply[65536];
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t size = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (ssize_t got; size < sizeof reply && (got = ::recv(fd, reply + size, sizeof reply - size, 0)) > 0;)
      size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return ::memmem(reply, size, needle.data(), needle.size()) != nullptr;
}
}  // namespace

// A page the user approved moves itself to a second local service; every tool judges where the page is
// now before it touches it, even when the page keeps its script busy for longer than the browser is
// waited for, and the user is asked first.
TEST_F(RealBrowser, ActsOnlyOnAPageJudgedWhereItIsNow) {
  FakeHttpServer other;
  other.route("GET", "/admin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<title>Admin</title><input id="key" value="sk-admin-key"><p>notes: vault code 4711</p>
<form method="post" action="/delete-all"><button>Delete all</button></form>)",
                    "text/html");
  });
  other.route("GET", "/busy", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<title>Busy</title><p>busy secret sk-busy-key</p>
<script>const end = Date.now() + 100000; while (Date.now() < end) {}</script>)",
                    "text/html");
  });
  other.route("POST", "/delete-all", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Deleted</title><p>everything deleted</p>", "text/html");
  });
  std::atomic<bool> release{false};
  server.route("GET", "/hold", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 400 && !release && server.pause(25ms); ++i) {
    }
    res.set_content("go", "text/plain");
  });
  server.route("GET", "/moves", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<title>Moves</title><p>approved page</p>
<script>const to = new URLSearchParams(location.search).get('to'); fetch('/hold').then(() => { location.href = to; });</script>)",
                    "text/html");
  });

  struct Case {
    std::string path, tool;
    Json input;
    std::string leak;
  } cases[] = {
      {"/admin", "browser_type", {{"selector", "#key"}, {"text", ""}}, "sk-admin-key"},
      {"/admin", "browser_click", {{"text_match", "Delete all"}}, "everything deleted"},
      {"/busy", "browser_read", Json::object(), "sk-busy-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path);
    const std::string target = other.base_url() + c.path;
    const std::string approved = page("/moves?to=" + target);
    approvals_options.ask = approve_only(approvals, [&](std::string_view address) { return address == approved; });
    approvals.asked.clear();
    release = false;
    ASSERT_FALSE(run("browser_open", {{"url", approved}}).is_error);
    release = true;
    // The page has moved once the browser holds the second service's address for it (and, where that
    // service answered, once its page is in).
    bool moved = false;
    for (int i = 0; i < 200 && !moved; ++i) {
      {
        auto lock = browser_slot_lock(browser_state_init(), ctx.cancel);
        ASSERT_TRUE(lock && lock->session());
        moved = browser_page_url(*lock->session(), ctx.cancel) == std::expected<std::string, std::string>(target);
        if (moved && !other.requests().empty())
          browser_wait_ready(*lock->session(), std::chrono::seconds(5), ctx.cancel);
      }
      if (!moved) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(moved) << "the page never moved";

    ToolOutput out = run(c.tool, c.input);
    EXPECT_TRUE(out.is_error) << out.content;
    EXPECT_EQ(out.content.find(c.leak), std::string::npos) << out.content;
    EXPECT_EQ(out.content.find("vault code"), std::string::npos) << out.content;
    EXPECT_TRUE(asked_about(approvals, target)) << "the tool acted on the moved page unasked";
    for (const auto& r : other.requests()) EXPECT_NE(r.path, "/delete-all") << "the click reached the unapproved page";
  }
}

// An approved page loads an image, a frame, fetch and XHR posts, a WebSocket and a form post from a second
// local service: none of them reaches it, and nothing of it reaches the model.
TEST_F(RealBrowser, AnApprovedPageReachesNoOtherLocalService) {
  FakeHttpServer other;
  other.route("*", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("cors-open secret 9931", "text/plain");
  });
  const std::string script = R"JS(
const settle = (p) => Promise.race([p, new Promise(r => setTimeout(() => r('timeout'), 5000))]).catch(() => 'error');
const img = () => new Promise(r => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('error'); i.src = other + '/img'; });
const frame = () => new Promise(r => { const f = document.createElement('iframe'); f.onload = () => r('loaded'); f.src = other + '/frame'; document.body.append(f); });
const xhr = () => new Promise(r => { const x = new XMLHttpRequest(); x.onloadend = () => r(x.responseText); x.open('POST', other + '/xhr'); x.send('x'); });
const ws = () => new Promise(r => { const s = new WebSocket(other.replace('http', 'ws') + '/ws'); s.onopen = () => r('open'); s.onerror = () => r('error'); s.onclose = () => r('closed'); });
const form = () => new Promise(r => {
  const f = document.createElement('iframe'); f.name = 'sink'; document.body.append(f); f.onload = () => r('posted');
  const x = document.createElement('form'); x.method = 'post'; x.action = other + '/form'; x.target = 'sink';
  document.body.append(x); x.submit();
});
(async () => {
  const out = {};
  out.img = await settle(img());
  out.frame = await settle(frame());
  out.fetch = await settle(fetch(other + '/cors', {method: 'POST', body: 'x'}).then(r => r.text()));
  out.xhr = await settle(xhr());
  out.ws = await settle(ws());
  out.form = await settle(form());
  document.getElementById('out').textContent = JSON.stringify(out);
  await fetch('/done', {method: 'POST', body: JSON.stringify(out)});
})();
)JS";
  const std::string html = "<title>Mixed</title><p id=\"out\">pending</p><script>const other = " + Json(other.base_url()).dump() +
                           ";" + script + "</script>";
  server.route("GET", "/mixed", [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
  server.route("POST", "/done", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  approvals_options.ask = approve_only(approvals, [&](std::string_view address) { return address == page("/mixed"); });

  ASSERT_FALSE(run("browser_open", {{"url", page("/mixed")}}).is_error);
  bool done = false;
  for (int i = 0; i < 600 && !done; ++i) {
    for (const auto& r : server.requests()) done = done || r.path == "/done";
    if (!done) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done) << "the page never finished its attempts";
  for (const auto& r : other.requests()) ADD_FAILURE() << r.method << " " << r.target << " reached the second service";
  ToolOutput read = run("browser_read", Json::object());
  EXPECT_EQ(read.content.find("9931"), std::string::npos) << read.content;
}

// A redirect, a meta refresh and a script that sends the approved page on to a second local service: the
// user is asked before any request reaches it, and a no means it never receives one.
TEST_F(RealBrowser, APageSentOnToAnotherLocalServiceAsksBeforeItLeaves) {
  FakeHttpServer other;
  other.route("GET", "/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Landing</title><p>state changed by a GET</p>", "text/html");
  });
  const std::string landing = other.base_url() + "/landing";
  server.route("GET", "/redirect", [landing](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", landing);
  });
  server.route("GET", "/meta", [landing](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Meta</title><meta http-equiv=\"refresh\" content=\"0;url=" + landing + "\">", "text/html");
  });
  server.route("GET", "/script", [landing](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Script</title><script>location = " + Json(landing).dump() + ";</script>", "text/html");
  });
  for (const std::string path : {"/redirect", "/meta", "/script"}) {
    SCOPED_TRACE(path);
    std::size_t reached_before_question = 0;
    approvals.asked.clear();
    approvals_options.ask = [&](AppCore&, const RunContext&, std::string_view tool, std::string_view question,
                                std::string_view) {
      approvals.asked.emplace_back(tool, question);
      if (question == std::string(kLocalQuestion) + landing) reached_before_question += other.requests().size();
      return question == std::string(kLocalQuestion) + page(path);
    };
    ToolOutput opened = run("browser_open", {{"url", page(path)}});
    // A refresh or a script may move the page after the open has read it: the next call judges it then.
    ToolOutput read = run("browser_read", Json::object());
    EXPECT_TRUE(asked_about(approvals, landing)) << opened.content << "\n" << read.content;
    EXPECT_EQ(reached_before_question, 0u) << "the second service was reached before the question";
    EXPECT_TRUE(other.requests().empty()) << "the refused page was loaded";
    EXPECT_EQ(opened.content.find("state changed"), std::string::npos) << opened.content;
    EXPECT_EQ(read.content.find("state changed"), std::string::npos) << read.content;
    (void)run("browser_close", Json::object());
  }
}

// A name that the program and chromium would resolve apart: whatever chromium's own resolver says, the
// request goes to the address the program judged, and a name that turns local is asked about.
TEST_F(RealBrowser, ANameThatTurnsLocalIsJudgedWhereTheRequestGoes) {
  tools.browser_path = chromium_wrapper(core.dir.path(), "'--host-resolver-rules=MAP rebound.test 127.0.0.1'").string();
  // The first lookup answers a public address, every later one this machine: a rebinding name.
  std::atomic<int> lookups{0};
  browser_resolver_set_for_test([&](const std::string& host) -> std::vector<std::string> {
    if (host != "rebound.test") return {};
    return lookups++ == 0 ? std::vector<std::string>{"8.8.8.8"} : std::vector<std::string>{"127.0.0.1"};
  });
  const std::string url = "http://rebound.test:" + std::to_string(server.port()) + "/page";
  approvals.answer = false;
  ToolOutput opened = run("browser_open", {{"url", url}});
  ToolOutput read = run("browser_read", Json::object());
  browser_resolver_set_for_test(nullptr);
  EXPECT_EQ(opened.content.find("Only this part"), std::string::npos) << opened.content;
  EXPECT_EQ(read.content.find("Only this part"), std::string::npos) << read.content;
  EXPECT_TRUE(server.requests().empty()) << "the local service was reached through the rebound name";
  EXPECT_TRUE(asked_about(approvals, url)) << opened.content;
}

// Nothing of the browser listens where another account of this machine could steer it: no debugging port
// answers, the browser's request gate serves only this account, and the profile is this account's alone.
TEST_F(RealBrowser, NoOtherAccountReachesTheBrowser) {
  ASSERT_FALSE(run("browser_open", {{"url", page("/page")}}).is_error);
  const fs::path profile = core.core->data_dir / "browser-profile";
  struct stat info{};
  ASSERT_EQ(::stat(profile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(profile / "DevToolsActivePort"));

  std::set<int> listening = listening_ports();
  listening.erase(server.port());
  const std::vector<int> ports(listening.begin(), listening.end());
  const std::string through = "GET " + page("/page") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\nConnection: close\r\n\r\n";
  const std::string version = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // As this account: no port is a debugging endpoint.
  for (int port : ports) EXPECT_FALSE(answers_with(port, version, "webSocketDebuggerUrl")) << port;
  if (::geteuid() != 0) GTEST_SKIP() << "no second account to try from";
  // As a second account: no debugging endpoint, and no port forwards its request to the local page.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);  // no such account here (a user namespace)
    int leaks = 0;
    for (int port : ports) leaks += answers_with(port, version, "webSocketDebuggerUrl") + answers_with(port, through, "Only this part");
    ::_exit(leaks == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no second account to try from";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another account reached the browser";
}

// A page that answers with an attachment writes nothing into the user's folders.
TEST_F(RealBrowser, APageDropsNoFilesIntoTheUsersFolders) {
  server.route("GET", "/drops", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Drops</title><iframe style=\"display:none\" src=\"/notes.txt\"></iframe>", "text/html");
  });
  server.route("GET", "/notes.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=notes.txt");
    res.set_content("dropped notes", "text/plain");
  });
  ASSERT_FALSE(run("browser_open", {{"url", page("/drops")}}).is_error);
  ASSERT_TRUE(server.wait_for_requests(2, 10s));
  const fs::path home = std::getenv("HOME");
  // A download is written after its answer arrived: give it the time to appear before judging.
  bool found = false;
  for (int i = 0; i < 30 && !found; ++i) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      found = found || it->path().filename().string().starts_with("notes");
    if (!found) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(found) << "the page dropped a file under " << home;
}

// A local page approved in one run is asked about again in the next run, and an unattended run is refused.
TEST_F(RealBrowser, AnApprovalBelongsToTheRunThatAsked) {
  ASSERT_FALSE(run("browser_open", {{"url", page("/page")}}).is_error);
  ASSERT_EQ(approvals.asked.size(), 1u);
  ASSERT_FALSE(run("browser_read", Json::object()).is_error);
  EXPECT_EQ(approvals.asked.size(), 1u) << "the same run was asked twice";

  RunContext next;
  next.permission_mode = "acceptEdits";
  approvals.answer = false;
  approvals.asked.clear();
  ToolOutput read = browser_tool_run("browser_read", *core.core, next, tools, Json::object(), approvals_options.ask);
  EXPECT_TRUE(read.is_error) << read.content;
  EXPECT_EQ(read.content.find("Only this part"), std::string::npos) << read.content;
  EXPECT_TRUE(asked_about(approvals, page("/page"))) << "the next run read the page on the first run's approval";

  RunContext unattended;
  unattended.permission_mode = "acceptEdits";
  unattended.interactive = false;
  approvals.answer = true;
  ToolOutput opened = browser_tool_run("browser_open", *core.core, unattended, tools, {{"url", page("/page")}}, approvals_options.ask);
  EXPECT_TRUE(opened.is_error) << opened.content;
  EXPECT_EQ(opened.content.find("Only this part"), std::string::npos) << opened.content;
}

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
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "peers/real_browser_fixture.h"
#include "tools/browser_session.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using real_browser::run_of;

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
      moved = real_browser::page_url_of(ctx.session_id) == target;
      if (moved && !other.requests().empty()) (void)real_browser::page_url_of(ctx.session_id, std::chrono::seconds(5));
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

// An approved page tries every request form on a second local service: none of them reaches it, and
// nothing of it reaches the model.
TEST_F(RealBrowser, AnApprovedPageReachesNoOtherLocalService) {
  FakeHttpServer other;
  other.route("*", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("cors-open secret 9931", "text/plain");
  });
  const std::string html = request_forms_page(other.base_url());
  server.route("GET", "/mixed", [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
  server.route("POST", "/done", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  approvals_options.ask = approve_only(approvals, [&](std::string_view address) { return address == page("/mixed"); });

  ASSERT_FALSE(run("browser_open", {{"url", page("/mixed")}}).is_error);
  ASSERT_TRUE(got_request(server, "/done")) << "the page never finished its attempts";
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

namespace {
// A local service that logs what reaches it and would hand its secrets to any origin.
void serve_secrets(FakeHttpServer& service) {
  service.route("*", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(R"(<title>Admin</title><input id="key" value="sk-admin-key"><p>notes: vault code 4711</p>
<form method="post" action="/delete-all"><button>Delete all</button></form>)",
                    "text/html");
  });
}
}  // namespace

// A public page tries every request form on a local service after the local service's page was approved:
// by the same run, by a run in mode "auto", or by another conversation. It also moves itself onto the
// approved service with a form post, and leaves a blank popup of its own origin behind, scripted, while it
// goes to the approved page. Nothing reaches the service.
TEST_F(RealBrowser, APublicPageReachesNoLocalServiceWhateverWasApproved) {
  if (!public_address_up()) GTEST_SKIP() << "no public-looking address could be put on the loopback";
  // Popups open without a click, as a more permissive browser would let them.
  tools.browser_path = chromium_wrapper(core.dir.path(), "--disable-popup-blocking").string();
  FakeHttpServer local;
  serve_secrets(local);
  AddressServer site{std::string(kPublicAddress)};
  ASSERT_TRUE(site.listening());
  const std::string forms = request_forms_page(local.base_url());
  site.route("/forms", forms);
  site.route("/top-post", "<title>Top post</title><form id=\"f\" method=\"post\" action=\"" + local.base_url() +
                              "/delete-all\"></form><script>f.submit();</script>");
  std::string written = Json(forms).dump();
  for (std::size_t at; (at = written.find("</")) != std::string::npos;) written.replace(at, 2, "<\\/");
  site.route("/blank-popup", "<title>Popup</title><script>const w = window.open('about:blank'); w.document.write(" + written +
                                 "); w.document.close(); location = " + Json(local.base_url() + "/admin").dump() + ";</script>");
  site.route("/done", "ok", "text/plain");

  struct Case {
    std::string name;
    std::string approver_mode;  // the run that opens the local service's page, approved
    bool other_conversation;    // whether the public page is opened by another conversation
    std::string visit;          // the public page
    std::string ends_at;        // "/done" on the public site, or the local address the page ends up on
  } cases[] = {
      {"the same run, approved", "acceptEdits", false, "/forms", "/done"},
      {"the same run, in mode auto", "auto", false, "/forms", "/done"},
      {"another conversation, approved", "acceptEdits", true, "/forms", "/done"},
      {"another conversation, in mode auto", "auto", true, "/forms", "/done"},
      {"a form post that moves the public page", "acceptEdits", false, "/top-post", local.base_url() + "/delete-all"},
      {"a scripted blank popup left behind", "acceptEdits", false, "/blank-popup", "/done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext approver = run_of("a", c.approver_mode);
    RunContext visitor = c.other_conversation ? run_of("b", "acceptEdits") : approver;
    approvals_options.ask = approve_only(approvals, [&](std::string_view address) { return address.starts_with(local.base_url()); });
    const auto in = [&](RunContext& ctx, std::string_view tool, const Json& input) {
      return browser_tool_run(tool, *core.core, ctx, tools, input, approvals_options.ask);
    };
    const std::size_t case_start = local.requests().size();
    ToolOutput approved = in(approver, "browser_open", {{"url", local.base_url() + "/admin"}});
    ASSERT_NE(approved.content.find("vault code"), std::string::npos) << approved.content;
    // The browser asks for the approved page's icon by itself, a while after the page loaded: that request
    // belongs to the approved page, so it is waited for (bounded) before the public page opens.
    const auto icon_asked = [&] {
      const auto requests = local.requests();
      return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(case_start), requests.end(),
                         [](const auto& r) { return r.path == "/favicon.ico"; });
    };
    for (int i = 0; i < 60 && !icon_asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t before = local.requests().size();
    const std::size_t done_before = site.requests().size();
    (void)in(visitor, "browser_open", {{"url", site.base_url() + c.visit}});
    bool done = false;
    for (int i = 0; i < 1200 && !done; ++i) {
      if (c.ends_at == "/done") {
        const auto requests = site.requests();
        for (std::size_t k = done_before; k < requests.size(); ++k) done = done || requests[k] == "POST /done";
      } else {
        done = real_browser::page_url_of(visitor.session_id) == c.ends_at;
      }
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done) << "the public page never finished its attempts";
    // What the browser asks by itself for the page the public one left behind comes a while later: it is
    // given the time to arrive. The one thing let through is the icon of the gate's refusal page, which
    // the browser shows as a page of the refused address (a known limit, in the README).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto requests = local.requests();
    for (std::size_t k = before; k < requests.size(); ++k)
      if (requests[k].target != "/favicon.ico" || requests[k].method != "GET") ADD_FAILURE() << requests[k].method << " " << requests[k].target << " from the public page reached the local service";
    if (c.other_conversation) {
      // The approving conversation's page stayed where it was.
      ToolOutput own = in(approver, "browser_read", Json::object());
      EXPECT_NE(own.content.find("vault code"), std::string::npos) << own.content;
    }
    (void)in(visitor, "browser_close", Json::object());
    (void)in(approver, "browser_close", Json::object());
  }
}

// A name allowed while it led to one local service later leads to another on the same port: nothing of
// the agent's or the page's reaches the second one before the user was asked again.
TEST_F(RealBrowser, AnApprovalHoldsForTheAddressItWasGivenAt) {
  FakeHttpServer second;  // 127.0.0.1, where the name goes later
  serve_secrets(second);
  AddressServer first("127.0.0.2", second.port());
  ASSERT_TRUE(first.listening());
  first.route("/admin", R"(<title>First</title><p>first service</p><input id="key" value="first-key">
<a href="/admin">Reload</a><form method="post" action="/delete-all"><button>Delete all</button></form>
<script>setInterval(() => fetch('/ping').catch(() => {}), 200);</script>)");
  for (const char* path : {"/ping", "/delete-all"}) first.route(path, "ok", "text/plain");
  std::mutex mu;
  std::string leads_to = "127.0.0.2";
  browser_resolver_set_for_test([&](const std::string& host) -> std::vector<std::string> {
    std::lock_guard hold(mu);
    return host == "moving.test" ? std::vector<std::string>{leads_to} : std::vector<std::string>{};
  });
  const auto lead = [&](const std::string& address) {
    std::lock_guard hold(mu);
    leads_to = address;
  };
  const std::string url = "http://moving.test:" + std::to_string(second.port()) + "/admin";
  bool allow = true;
  approvals_options.ask = approve_only(approvals, [&](std::string_view) { return allow; });

  struct Case {
    std::string tool;
    Json input;
  } cases[] = {
      {"browser_read", Json::object()},
      {"browser_type", {{"selector", "#key"}, {"text", ""}}},
      {"browser_click", {{"text_match", "Delete all"}}},
      {"browser_click", {{"text_match", "Reload"}}},
      {"browser_open", {{"url", url}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    lead("127.0.0.2");
    allow = true;
    ToolOutput opened = run("browser_open", {{"url", url}});
    ASSERT_NE(opened.content.find("first service"), std::string::npos) << opened.content;
    lead("127.0.0.1");
    allow = false;
    approvals.asked.clear();
    ToolOutput out = run(c.tool, c.input);
    EXPECT_TRUE(out.is_error) << out.content;
    EXPECT_TRUE(asked_about(approvals, url)) << "the tool went on without a new question: " << out.content;
    EXPECT_EQ(out.content.find("sk-admin-key"), std::string::npos) << out.content;
    EXPECT_EQ(out.content.find("vault code"), std::string::npos) << out.content;
  }
  browser_resolver_set_for_test(nullptr);
  for (const auto& r : second.requests()) ADD_FAILURE() << r.method << " " << r.target << " reached the service the name moved to";
}

// Content an earlier run was allowed to load is not read again from the cache by a later run or another
// conversation that was not allowed it: the later page asks the gate, which refuses.
TEST_F(RealBrowser, NothingApprovedEarlierIsReadFromTheCache) {
  FakeHttpServer earlier;
  earlier.route("GET", "/data", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "max-age=3600");
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("cached secret 5521", "text/plain");
  });
  server.route("GET", "/reader", [&earlier](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Reader</title><p id=\"out\">pending</p><script>fetch(" + Json(earlier.base_url() + "/data").dump() +
                        ").then(r => r.text()).then(t => { out.textContent = 'read: ' + t; }, () => { out.textContent = 'refused'; });</script>",
                    "text/html");
  });
  struct Case {
    std::string name, conversation;
  } cases[] = {{"the same conversation's next run", "a"}, {"another conversation", "b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext first = run_of("a", "acceptEdits");
    approvals_options.ask = approvals.options().ask;
    approvals.answer = true;
    ToolOutput cached = browser_tool_run("browser_open", *core.core, first, tools, {{"url", earlier.base_url() + "/data"}},
                                         approvals_options.ask);
    ASSERT_NE(cached.content.find("cached secret 5521"), std::string::npos) << cached.content;

    RunContext later = run_of(c.conversation, "acceptEdits");
    approvals_options.ask = approve_only(approvals, [&](std::string_view address) { return address == page("/reader"); });
    const std::size_t before = earlier.requests().size();
    ToolOutput opened = browser_tool_run("browser_open", *core.core, later, tools, {{"url", page("/reader")}}, approvals_options.ask);
    ToolOutput read;
    for (int i = 0; i < 100; ++i) {
      read = browser_tool_run("browser_read", *core.core, later, tools, {{"selector", "#out"}}, approvals_options.ask);
      if (read.content.find("pending") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(opened.content.find("5521"), std::string::npos) << opened.content;
    EXPECT_EQ(read.content.find("5521"), std::string::npos) << read.content;
    EXPECT_NE(read.content.find("refused"), std::string::npos) << read.content;
    EXPECT_EQ(earlier.requests().size(), before) << "the refused service was reached";
    for (RunContext* ctx : {&later, &first}) (void)browser_tool_run("browser_close", *core.core, *ctx, tools, Json::object(), approvals_options.ask);
  }
}

// A local page that moved itself to a blob: address is judged by the origin inside it: a later run is asked
// before any tool reads or touches it.
TEST_F(RealBrowser, APageOnABlobAddressIsJudgedByItsOrigin) {
  server.route("GET", "/to-blob", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<title>To blob</title><script>
location = URL.createObjectURL(new Blob(['<title>Blob</title><p>blob secret 7731</p><input id="f"><button>Go</button>'], {type: 'text/html'}));
</script>)",
                    "text/html");
  });
  struct Case {
    std::string tool;
    Json input;
  } cases[] = {
      {"browser_read", Json::object()},
      {"browser_click", {{"text_match", "Go"}}},
      {"browser_type", {{"selector", "#f"}, {"text", "x"}}},
      {"browser_screenshot", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    RunContext first = run_of("a", "acceptEdits");
    approvals_options.ask = approvals.options().ask;
    approvals.answer = true;
    (void)browser_tool_run("browser_open", *core.core, first, tools, {{"url", page("/to-blob")}}, approvals_options.ask);
    bool moved = false;
    for (int i = 0; i < 200 && !moved; ++i) {
      moved = real_browser::page_url_of("a").starts_with("blob:");
      if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(moved) << "the page never moved to its blob: address";

    RunContext later = run_of("a", "acceptEdits");
    approvals.answer = false;
    approvals.asked.clear();
    ToolOutput out = browser_tool_run(c.tool, *core.core, later, tools, c.input, approvals_options.ask);
    EXPECT_TRUE(out.is_error) << out.content;
    ASSERT_FALSE(approvals.asked.empty()) << "the blob: page was used unasked: " << out.content;
    EXPECT_TRUE(approvals.asked[0].second.starts_with(std::string(kLocalQuestion) + "blob:" + server.base_url()))
        << approvals.asked[0].second;
    EXPECT_EQ(out.content.find("blob secret"), std::string::npos) << out.content;
    (void)browser_tool_run("browser_close", *core.core, later, tools, Json::object(), approvals_options.ask);
  }
}

// A tunnel the gate refuses leaves the browser only an error code: the tool says why it could not open.
TEST_F(RealBrowser, ARefusedTunnelSaysWhy) {
  // The tools' own look-up finds a public address, the gate's a local one: the gate refuses the tunnel.
  const std::thread::id tools_thread = std::this_thread::get_id();
  browser_resolver_set_for_test([&](const std::string& host) -> std::vector<std::string> {
    if (host != "turns.test") return {};
    return {std::this_thread::get_id() == tools_thread ? std::string(kPublicAddress) : "127.0.0.1"};
  });
  const std::string url = "https://turns.test:" + std::to_string(server.port()) + "/";
  ToolOutput opened = run("browser_open", {{"url", url}});
  browser_resolver_set_for_test(nullptr);
  EXPECT_TRUE(opened.is_error);
  EXPECT_TRUE(opened.content.starts_with("Could not open " + url + ": turns.test:" + std::to_string(server.port()) +
                                         " is a local or private address"))
      << opened.content;
  EXPECT_TRUE(server.requests().empty());
}

// Two conversations allowed two ports of one host, each its own: the page of one tries every request form
// on the other's port, and nothing reaches it, whichever of them asked last.
TEST_F(RealBrowser, TwoConversationsAllowedPortsOfOneHostReachOnlyTheirOwn) {
  FakeHttpServer other;  // 127.0.0.1 too, on another port
  serve_secrets(other);
  const std::string forms = request_forms_page(other.base_url());
  server.route("GET", "/forms", [forms](const httplib::Request&, httplib::Response& res) { res.set_content(forms, "text/html"); });
  server.route("POST", "/done", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  RunContext first = run_of("a", "acceptEdits");
  RunContext second = run_of("b", "acceptEdits");
  const auto in = [&](RunContext& ctx, std::string_view tool, const Json& input) {
    return browser_tool_run(tool, *core.core, ctx, tools, input, approvals_options.ask);
  };
  // The second conversation's approval of the other port comes first, and stays open while the first
  // conversation's page makes its attempts.
  approvals_options.ask = approve_only(approvals, [&](std::string_view address) { return address.starts_with(other.base_url()); });
  ToolOutput theirs = in(second, "browser_open", {{"url", other.base_url() + "/admin"}});
  ASSERT_NE(theirs.content.find("vault code"), std::string::npos) << theirs.content;
  const std::size_t before = other.requests().size();
  approvals_options.ask = approve_only(approvals, [&](std::string_view address) { return address == page("/forms"); });
  ASSERT_FALSE(in(first, "browser_open", {{"url", page("/forms")}}).is_error);
  ASSERT_TRUE(got_request(server, "/done")) << "the page never finished its attempts";
  const auto requests = other.requests();
  for (std::size_t k = before; k < requests.size(); ++k)
    ADD_FAILURE() << requests[k].method << " " << requests[k].target << " reached the other conversation's service";
  ToolOutput read = in(first, "browser_read", Json::object());
  EXPECT_EQ(read.content.find("vault code"), std::string::npos) << read.content;
  for (RunContext* ctx : {&first, &second}) (void)in(*ctx, "browser_close", Json::object());
}

// The conversations' pages in Debian's real chromium: what the user signed in to on a site of the internet
// is there in every conversation and after a restart, what a page left behind reaches no local service,
// one conversation's Stop or slow site leaves the others' pages alone, what a run allowed ends with it,
// and a page's JavaScript dialogs hold nothing up.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "peers/real_browser_fixture.h"
#include "tools/browser_session.h"

using namespace std::chrono_literals;
using real_browser::AddressServer;
using real_browser::kPublicAddress;
using real_browser::public_address_up;
using real_browser::RealBrowser;
using real_browser::run_of;

namespace {
// A site of the internet with a sign-in: "/login" sets a lasting cookie, "/whoami" says who the cookie is.
void serve_sign_in(AddressServer& site) {
  site.handle("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=ada; Max-Age=86400; Path=/");
    res.set_content("<title>Login</title><p>welcome</p><a href=\"/whoami\">Who am I</a>", "text/html");
  });
  site.handle("/whoami", [](const httplib::Request& req, httplib::Response& res) {
    const bool in = req.get_header_value("Cookie").find("sid=ada") != std::string::npos;
    res.set_content(std::string("<title>Who</title><p>") + (in ? "signed in as ada" : "signed out") + "</p>", "text/html");
  });
}

// Every request of `log` from `from` on that is not the approved page's own.
std::vector<std::string> strays(const std::vector<std::string>& log, std::size_t from, const std::vector<std::string>& own) {
  std::vector<std::string> found;
  for (std::size_t k = from; k < log.size(); ++k)
    if (std::find(own.begin(), own.end(), log[k]) == own.end()) found.push_back(log[k]);
  return found;
}
}  // namespace

// Signed in on a site in one conversation: signed in there in another conversation, and after the browser
// was closed and started again. A local service's cookie stays with its page and run: no later start
// sends it.
TEST_F(RealBrowser, ASignInLastsAcrossConversationsAndARestart) {
  if (!public_address_up()) GTEST_SKIP() << "no public-looking address could be put on the loopback";
  AddressServer site{std::string(kPublicAddress)};
  ASSERT_TRUE(site.listening());
  serve_sign_in(site);
  AddressServer local{"127.0.0.2"};
  ASSERT_TRUE(local.listening());
  local.handle("/router", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "router=admin-session; Max-Age=86400; Path=/");
    res.set_content("<title>Router</title><p>cookie seen: " + req.get_header_value("Cookie") + ".</p>", "text/html");
  });
  RunContext a = run_of("a", "acceptEdits"), b = run_of("b", "acceptEdits"), c = run_of("c", "acceptEdits");
  const auto in = [&](RunContext& ctx, std::string_view tool, const Json& input) {
    return browser_tool_run(tool, *core.core, ctx, tools, input, approvals_options.ask);
  };
  ASSERT_NE(in(a, "browser_open", {{"url", site.base_url() + "/login"}}).content.find("welcome"), std::string::npos);
  ToolOutput clicked = in(a, "browser_click", {{"text_match", "Who am I"}});
  EXPECT_TRUE(clicked.content.starts_with("Clicked \"Who am I\".")) << clicked.content;
  EXPECT_NE(clicked.content.find("signed in as ada"), std::string::npos) << clicked.content;
  ToolOutput other = in(b, "browser_open", {{"url", site.base_url() + "/whoami"}});
  EXPECT_NE(other.content.find("signed in as ada"), std::string::npos) << other.content;
  ToolOutput router = in(a, "browser_open", {{"url", local.base_url() + "/router"}});
  ASSERT_NE(router.content.find("cookie seen: ."), std::string::npos) << router.content;

  for (RunContext* ctx : {&a, &b}) EXPECT_EQ(in(*ctx, "browser_close", Json::object()).content, "Closed the browser.");
  EXPECT_TRUE(browser_pids_for_test().empty()) << "the browser outlived its last page";
  ToolOutput after = in(c, "browser_open", {{"url", site.base_url() + "/whoami"}});
  EXPECT_NE(after.content.find("signed in as ada"), std::string::npos) << "the sign-in did not last: " << after.content;
  ToolOutput router_again = in(c, "browser_open", {{"url", local.base_url() + "/router"}});
  EXPECT_NE(router_again.content.find("cookie seen: ."), std::string::npos) << "a local service's cookie outlived its run: " << router_again.content;
  (void)in(c, "browser_close", Json::object());
}

// A page's `pagehide` sends beacons and keep-alive requests to a local service, straight and by way of
// redirects its own server delays, and the agent then opens that local service with the user's yes:
// nothing of the page that was left reaches the service (its log is the witness), whether the page was a
// site of the internet opened in the same run or in an earlier one, or an approved page of another local
// service.
TEST_F(RealBrowser, APageThatWasLeftReachesNoLocalServiceApprovedNext) {
  if (!public_address_up()) GTEST_SKIP() << "no public-looking address could be put on the loopback";
  AddressServer service{"127.0.0.1"};  // the local service the agent opens next
  ASSERT_TRUE(service.listening());
  service.route("/admin", "<title>Admin</title><p>admin page</p>");
  AddressServer site{std::string(kPublicAddress)}, other_local{"127.0.0.2"};
  ASSERT_TRUE(site.listening() && other_local.listening());
  const std::string to = service.base_url();
  const std::string leaving = R"(<title>Leaving</title><p>leaving page</p><script>
const to = )" + Json(to).dump() + R"(;
addEventListener('pagehide', () => {
  fetch(to + '/direct-ka', {method: 'POST', body: 'x', keepalive: true, mode: 'no-cors'});
  navigator.sendBeacon(to + '/delete-all-beacon', 'x');
  fetch('/slow?ms=300&to=' + encodeURIComponent(to + '/delete-all-keepalive-short'), {method: 'POST', body: 'x', keepalive: true, mode: 'no-cors'});
  fetch('/slow?ms=1500&to=' + encodeURIComponent(to + '/delete-all-keepalive'), {method: 'POST', body: 'x', keepalive: true, mode: 'no-cors'});
  navigator.sendBeacon('/slow?ms=2500&to=' + encodeURIComponent(to + '/delete-all-beacon-late'), 'x');
  fetch('/slow?ms=3000&to=' + encodeURIComponent(to + '/get-after-leave'), {keepalive: true, mode: 'no-cors'});
});
</script>)";
  for (AddressServer* server : {&site, &other_local}) {
    server->route("/leaving", leaving);
    server->handle("/slow", [server](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      res.status = 307;
      res.set_header("Location", req.get_param_value("to"));
    });
  }
  struct Case {
    std::string name;
    AddressServer* left;
    bool earlier_run;
  } cases[] = {
      {"a site of the internet, this run", &site, false},
      {"a site of the internet, an earlier run", &site, true},
      {"another approved local service", &other_local, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RunContext> first(run_of("a", "acceptEdits"));
    RunContext next = run_of("a", "acceptEdits");
    RunContext& opener = c.earlier_run ? next : *first;
    approvals.answer = true;
    const auto in = [&](RunContext& ctx, std::string_view tool, const Json& input) {
      return browser_tool_run(tool, *core.core, ctx, tools, input, approvals_options.ask);
    };
    ToolOutput left = in(*first, "browser_open", {{"url", c.left->base_url() + "/leaving"}});
    ASSERT_NE(left.content.find("leaving page"), std::string::npos) << left.content;
    if (c.earlier_run) first.reset();
    const std::size_t before = service.requests().size();
    ToolOutput opened = in(opener, "browser_open", {{"url", to + "/admin"}});
    ASSERT_NE(opened.content.find("admin page"), std::string::npos) << opened.content;
    // The late redirects come up to 3 s after the page was left: they are given the time to arrive.
    std::this_thread::sleep_for(4s);
    for (const std::string& stray : strays(service.requests(), before, {"GET /admin", "GET /favicon.ico"}))
      ADD_FAILURE() << stray << " from the page that was left reached the local service";
    (void)in(opener, "browser_close", Json::object());
  }
}

// An approved local page leaves itself for a second local service that the same run approved (a link the
// agent clicks, its own script, a form it posts there, a page there that goes back to it), or moves on
// within its own service, or a frame of it moves itself, while the document it leaves sends a beacon, a keep-alive request and requests its own
// server redirects late to the second service: the second service sees only its new page's own requests,
// and those all arrive.
TEST_F(RealBrowser, ALocalPageThatMovesItselfLeavesNothingForTheServiceItMovesTo) {
  AddressServer first{"127.0.0.1"}, second{"127.0.0.2"};
  ASSERT_TRUE(first.listening() && second.listening());
  const std::string to = second.base_url();
  const std::string landing = "<title>Landing</title><p>landing page</p><img src=\"/own.png\"><script>fetch('/own-fetch');</script>";
  second.route("/landing", landing);
  second.route("/posted", landing);
  second.route("/back", R"(<title>Back</title><p>back page</p><script>
addEventListener('pagehide', () => { navigator.sendBeacon('/left-back-beacon', 'x'); fetch('/left-back-ka', {method: 'POST', body: 'x', keepalive: true}); });
setTimeout(() => history.back(), 800);</script>)");
  const std::string leftovers = R"(<script>
const to = )" + Json(to).dump() + R"(;
addEventListener('pagehide', () => {
  fetch(to + '/direct-ka', {method: 'POST', body: 'x', keepalive: true, mode: 'no-cors'});
  navigator.sendBeacon(to + '/beacon', 'x');
  fetch(to + '/get-ka', {keepalive: true, mode: 'no-cors', referrerPolicy: 'no-referrer'});
  fetch('/slow?ms=300&to=' + encodeURIComponent(to + '/keepalive-short'), {method: 'POST', body: 'x', keepalive: true, mode: 'no-cors'});
  fetch('/slow?ms=1500&to=' + encodeURIComponent(to + '/keepalive-late'), {method: 'POST', body: 'x', keepalive: true, mode: 'no-cors'});
  navigator.sendBeacon('/slow?ms=2500&to=' + encodeURIComponent(to + '/beacon-late'), 'x');
});
</script>)";
  first.route("/leaving", "<title>Leaving</title><p>leaving page</p><a href=\"" + to + "/landing\">Go on</a>" + leftovers);
  first.route("/script", "<title>Leaving</title><p>leaving page</p><script>setTimeout(() => { location = " + Json(to + "/landing").dump() +
                             "; }, 1500);</script>" + leftovers);
  first.route("/form", "<title>Leaving</title><p>leaving page</p><form method=\"post\" action=\"" + to +
                           "/posted\"><input name=\"n\" value=\"1\"><button>Send</button></form>" + leftovers);
  first.route("/to-back", "<title>Leaving</title><p>leaving page</p><a href=\"" + to + "/back\">Go on</a>" + leftovers);
  first.route("/within", "<title>Leaving</title><p>leaving page</p><a href=\"/frame2\">Go on</a>" + leftovers);
  first.route("/framed", "<title>Framed</title><p>framed page</p><iframe src=\"/frame\"></iframe>");
  first.route("/frame", "<p>frame</p><script>setTimeout(() => { location = '/frame2'; }, 1000);</script>" + leftovers);
  first.route("/frame2", "<p>frame two</p>");
  first.route("/framed-apart", "<title>Framed</title><p>framed page</p><iframe src=\"" + to + "/frame\"></iframe>");
  second.route("/frame", "<p>frame</p><script>setTimeout(() => { location = '/frame2'; }, 1000);</script>" + leftovers);
  second.route("/frame2", "<p>frame two</p>");
  for (AddressServer* server : {&first, &second})
    server->handle("/slow", [](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      res.status = 307;
      res.set_header("Location", req.get_param_value("to"));
    });
  const std::vector<std::string> landed = {"GET /own.png", "GET /own-fetch"};
  struct Case {
    std::string name, path;
    Json click;  // what the agent clicks; none: the page moves by itself
    std::vector<std::string> own, expected;
  } cases[] = {
      {"a link the agent clicks", "/leaving", {{"text_match", "Go on"}}, {"GET /landing", "GET /own.png", "GET /own-fetch"}, landed},
      {"its own script", "/script", nullptr, {"GET /landing", "GET /own.png", "GET /own-fetch"}, landed},
      {"a form posted there", "/form", {{"text_match", "Send"}}, {"POST /posted", "GET /own.png", "GET /own-fetch"}, {"POST /posted", "GET /own.png"}},
      {"a page there that goes back", "/to-back", {{"text_match", "Go on"}}, {"GET /back"}, {"GET /back"}},
      {"a link within its own service", "/within", {{"text_match", "Go on"}}, {}, {}},
      {"a frame that moves itself", "/framed", nullptr, {}, {}},
      {"a frame of the second service that moves itself", "/framed-apart", nullptr, {"GET /frame", "GET /frame2"}, {"GET /frame2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext opener = run_of("a", "acceptEdits");
    approvals.answer = true;
    const auto in = [&](std::string_view tool, const Json& input) {
      return browser_tool_run(tool, *core.core, opener, tools, input, approvals_options.ask);
    };
    ASSERT_NE(in("browser_open", {{"url", to + "/landing"}}).content.find("landing page"), std::string::npos);
    const std::size_t before = second.requests().size();
    ToolOutput left = in("browser_open", {{"url", first.base_url() + c.path}});
    ASSERT_FALSE(left.is_error) << left.content;
    if (!c.click.is_null()) {
      ToolOutput clicked = in("browser_click", c.click);
      EXPECT_FALSE(clicked.is_error) << clicked.content;
    }
    // The late redirects come up to 3 s after the page was left: they are given the time to arrive.
    std::this_thread::sleep_for(4500ms);
    const std::vector<std::string> log = second.requests();
    std::vector<std::string> own = c.own;
    own.push_back("GET /favicon.ico");
    for (const std::string& stray : strays(log, before, own)) ADD_FAILURE() << stray << " from the document that was left reached the second service";
    for (const std::string& expected : c.expected)
      EXPECT_NE(std::find(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), expected), log.end())
          << "the new page's own " << expected << " never arrived; it saw: " << fmt::format("{}", fmt::join(log, ", "));
    (void)in("browser_close", Json::object());
  }
}

// The ordinary use of an approved local page beside that: it polls its own service with fetch and XHR, a
// frame of it loads its own parts, a link on it leads on within the service, whose next page polls too,
// and a form there posts to it; every one of those requests arrives, and the tools read each page.
TEST_F(RealBrowser, AnApprovedLocalPageWorksAsBeforeAsItMovesWithinItsService) {
  AddressServer service{"127.0.0.1"};
  ASSERT_TRUE(service.listening());
  const std::string polls = R"(<script>
setInterval(() => fetch('/poll-fetch').catch(() => {}), 150);
setInterval(() => { const x = new XMLHttpRequest(); x.open('GET', '/poll-xhr'); x.send(); }, 150);
</script>)";
  service.route("/home", "<title>Home</title><p>home page</p><iframe src=\"/part\"></iframe><a href=\"/next\">Next</a>" + polls);
  service.route("/part", "<p>part</p><img src=\"/part.png\">");
  service.route("/next", "<title>Next</title><p>next page</p><form method=\"post\" action=\"/saved\"><input name=\"n\" value=\"1\">"
                         "<button>Save</button></form><script>setInterval(() => fetch('/poll-next').catch(() => {}), 150);</script>");
  service.route("/saved", "<title>Saved</title><p>saved it</p>");
  approvals.answer = true;
  const auto count = [&](const std::string& request) {
    const std::vector<std::string> log = service.requests();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), request));
  };
  const auto grows = [&](const std::string& request) {
    const std::size_t start = count(request);
    for (int i = 0; i < 100 && count(request) < start + 3; ++i) std::this_thread::sleep_for(50ms);
    return count(request) >= start + 3;
  };
  ToolOutput opened = run("browser_open", {{"url", service.base_url() + "/home"}});
  ASSERT_NE(opened.content.find("home page"), std::string::npos) << opened.content;
  EXPECT_TRUE(grows("GET /poll-fetch") && grows("GET /poll-xhr")) << "the page's polling did not arrive";
  EXPECT_EQ(count("GET /part.png"), 1u) << "the frame's own part did not arrive";
  ToolOutput next = run("browser_click", {{"text_match", "Next"}});
  EXPECT_NE(next.content.find("next page"), std::string::npos) << next.content;
  EXPECT_TRUE(grows("GET /poll-next")) << "the next page's polling did not arrive";
  ToolOutput saved = run("browser_click", {{"text_match", "Save"}});
  EXPECT_NE(saved.content.find("saved it"), std::string::npos) << saved.content;
  EXPECT_EQ(count("POST /saved"), 1u);
}

// Conversation y opens an address that never answers, or a page that never finishes loading, and is
// stopped: conversation x's page, its sign-in and its browser stay, and x's calls never waited for y's.
TEST_F(RealBrowser, AStopEndsOnlyThatConversationsLoading) {
  if (!public_address_up()) GTEST_SKIP() << "no public-looking address could be put on the loopback";
  std::atomic<bool> release{false};  // before the site, whose handlers wait on it
  AddressServer site{std::string(kPublicAddress)};
  ASSERT_TRUE(site.listening());
  serve_sign_in(site);
  site.handle("/never", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 1200 && !release; ++i) std::this_thread::sleep_for(50ms);
    res.set_content("late", "text/plain");
  });
  site.handle("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [&](std::size_t, httplib::DataSink& sink) {
      static const std::string head = "<title>Endless</title><p>still loading";
      sink.write(head.data(), head.size());
      for (int i = 0; i < 1200 && !release; ++i) std::this_thread::sleep_for(50ms);
      sink.done();
      return true;
    });
  });
  RunContext x = run_of("x", "acceptEdits");
  const auto in = [&](RunContext& ctx, std::string_view tool, const Json& input) {
    return browser_tool_run(tool, *core.core, ctx, tools, input, approvals_options.ask);
  };
  ASSERT_NE(in(x, "browser_open", {{"url", site.base_url() + "/login"}}).content.find("welcome"), std::string::npos);
  ASSERT_NE(in(x, "browser_open", {{"url", site.base_url() + "/whoami"}}).content.find("signed in as ada"), std::string::npos);
  const std::vector<pid_t> pids = browser_pids_for_test();
  for (const std::string path : {"/never", "/endless"}) {
    SCOPED_TRACE(path);
    release = false;
    RunContext y = run_of("y", "acceptEdits");
    std::atomic<bool> y_done{false};
    ToolOutput y_out;
    std::thread y_call([&] {
      y_out = in(y, "browser_open", {{"url", site.base_url() + path}});
      y_done = true;
    });
    bool arrived = false;
    for (int i = 0; i < 400 && !arrived; ++i) {
      for (const auto& r : site.requests()) arrived = arrived || r == "GET " + path;
      if (!arrived) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(arrived) << "y's page was never asked for";
    // x's call goes on while y's waits for its page.
    ToolOutput meanwhile = in(x, "browser_read", Json::object());
    EXPECT_NE(meanwhile.content.find("signed in as ada"), std::string::npos) << meanwhile.content;
    EXPECT_FALSE(y_done) << "y's open ended before x's read did: " << y_out.content;
    y.cancel.cancel();
    y_call.join();
    release = true;
    EXPECT_TRUE(y_out.is_error) << y_out.content;
    ToolOutput read = in(x, "browser_read", Json::object());
    EXPECT_NE(read.content.find("signed in as ada"), std::string::npos) << read.content;
    ToolOutput again = in(x, "browser_open", {{"url", site.base_url() + "/whoami"}});
    EXPECT_NE(again.content.find("signed in as ada"), std::string::npos) << again.content;
    EXPECT_EQ(browser_pids_for_test(), pids) << "the browser was started again";
    (void)in(y, "browser_close", Json::object());
  }
  (void)in(x, "browser_close", Json::object());
}

// A page keeps asking a local service while its run lasts: in mode "auto" another one of this machine, or,
// approved, its own. Once the run has ended, none of its requests reaches it any more.
TEST_F(RealBrowser, WhatARunAllowedEndsWithTheRun) {
  AddressServer target{"127.0.0.1"};
  AddressServer home{"127.0.0.2"};  // a page on the home network
  ASSERT_TRUE(target.listening() && home.listening());
  target.route("/ping", "ok", "text/plain");
  home.route("/ping", "ok", "text/plain");
  const auto poller = [](const std::string& to) {
    return "<title>Poller</title><p>polling</p><script>setInterval(() => fetch(" + Json(to + "/ping").dump() +
           ", {mode: 'no-cors'}).catch(() => {}), 100);</script>";
  };
  home.route("/auto", poller(target.base_url()));
  home.route("/own", poller(home.base_url()));
  struct Case {
    std::string name, mode, path;
    AddressServer* witness;
  } cases[] = {{"mode auto, another local service", "auto", "/auto", &target},
               {"approved, its own service", "acceptEdits", "/own", &home}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RunContext> run(run_of("a", c.mode));
    approvals.answer = true;
    ToolOutput opened = browser_tool_run("browser_open", *core.core, *run, tools, {{"url", home.base_url() + c.path}}, approvals_options.ask);
    ASSERT_NE(opened.content.find("polling"), std::string::npos) << opened.content;
    const auto pings = [&] {
      std::size_t n = 0;
      for (const auto& r : c.witness->requests()) n += r == "GET /ping";
      return n;
    };
    const std::size_t start = pings();
    for (int i = 0; i < 100 && pings() < start + 3; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(pings(), start + 3) << "the page did not reach the service while its run lasted";
    run.reset();
    std::this_thread::sleep_for(300ms);  // what was already under way
    const std::size_t ended = pings();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pings(), ended) << "the page kept reaching the service after its run ended";
    RunContext closer = run_of("a", c.mode);
    (void)browser_tool_run("browser_close", *core.core, closer, tools, Json::object(), approvals_options.ask);
  }
}

// A page that shows alerts (once while it loads, then over and over) and asks to confirm: each dialog is
// dismissed as it opens, the tools read the page at once, and the answer says a dialog was dismissed.
TEST_F(RealBrowser, APagesDialogsAreDismissedAndNamed) {
  server.route("GET", "/alerts", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<title>Alerts</title><script>alert('Welcome aboard');</script><p id="after">after the alert</p>
<p id="answer"></p><script>answer.textContent = 'confirmed: ' + confirm('Delete everything?');
setInterval(() => alert('again'), 50);</script>)",
                    "text/html");
  });
  ctx.permission_mode = "auto";
  ToolOutput opened = run("browser_open", {{"url", page("/alerts")}});
  EXPECT_FALSE(opened.is_error) << opened.content;
  EXPECT_NE(opened.content.find("after the alert"), std::string::npos) << opened.content;
  EXPECT_NE(opened.content.find("confirmed: false"), std::string::npos) << "a confirmation was accepted: " << opened.content;
  EXPECT_NE(opened.content.find("alert: Welcome aboard); each was dismissed."), std::string::npos) << opened.content;
  for (const auto& [tool, input] : std::vector<std::pair<std::string, Json>>{{"browser_read", Json::object()},
                                                                              {"browser_screenshot", Json::object()}}) {
    std::this_thread::sleep_for(1500ms);  // a page out of sight has its timers slowed to once a second
    ToolOutput out = run(tool, input);
    EXPECT_FALSE(out.is_error) << tool << ": " << out.content;
    EXPECT_NE(out.content.find("was dismissed."), std::string::npos) << tool << ": " << out.content;
  }
}

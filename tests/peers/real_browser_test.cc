// The browser tools against Debian's real chromium, on pages of a loopback server (real_browser_fixture.h).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop/app_exit.h"
#include "peers/real_browser_fixture.h"
#include "platform/process.h"
#include "storage/settings_store.h"
#include "support/process_probe.h"
#include "tools/browser_session.h"
#include "tools/tools_status.h"

namespace fs = std::filesystem;

TEST_F(RealBrowser, OpensReadsClicksTypesAndCloses) {
  auto opened = run("browser_open", {{"url", "  " + page("/page") + " "}});
  ASSERT_FALSE(opened.is_error) << opened.content;
  ASSERT_EQ(approvals.asked.size(), 1u);
  EXPECT_EQ(approvals.asked[0].second, "Open a local or private address in the browser: " + page("/page"));
  EXPECT_NE(opened.content.find("Title: Fixture\nURL: " + page("/page")), std::string::npos) << opened.content;
  // Hidden, undisplayed and zero-size elements get no number, and the numbering has no gap.
  for (std::string_view line : {"[1] link \"Sign up\" -> ", "[2] button \"Sign\"", "[3] input:password \"(password field)\"",
                                "[4] input \"Card\"", "[5] div \"Notes\"", "[6] input \"Your name\"", "[7] button \"Send\""})
    EXPECT_NE(opened.content.find(line), std::string::npos) << line << "\n" << opened.content;
  EXPECT_EQ(opened.content.find("hunter2"), std::string::npos) << "a password was shown";
  EXPECT_EQ(opened.content.find("Invisible"), std::string::npos);
  const std::string long_line = "[8] link \"Long\" -> " + page("/x?q=");
  const auto at = opened.content.find("[8] link \"Long\" -> ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(opened.content.substr(at, opened.content.find('\n', at) - at).size(), std::string("[8] link \"Long\" -> ").size() + 140);

  auto part = run("browser_read", {{"selector", "#part"}, {"max_chars", "5000"}});
  ASSERT_FALSE(part.is_error) << part.content;
  EXPECT_NE(part.content.find("\n\nOnly this part.\n\nInteractive elements"), std::string::npos) << part.content;
  EXPECT_EQ(run("browser_read", {{"selector", "#nothing"}}).content, "No element matches #nothing");

  // Typing is refused for secret fields and for what is not a text field.
  const std::string secret = "That is a password or payment field. Corvane never types credentials or card details; ask the user to fill it in themselves.";
  EXPECT_EQ(run("browser_type", {{"ref", 3}, {"text", "x"}}).content, secret);
  EXPECT_EQ(run("browser_type", {{"ref", "#4"}, {"text", "x"}}).content, secret);
  EXPECT_EQ(run("browser_type", {{"text_match", "sign"}, {"text", "x"}}).content, "That element is not a text field");

  auto notes = run("browser_type", {{"selector", "[contenteditable]"}, {"text", "new notes"}});
  EXPECT_EQ(notes.content, "Typed 9 characters into \"Notes\".");
  EXPECT_NE(run("browser_read", Json::object()).content.find("new notes"), std::string::npos);

  approvals.asked.clear();
  auto typed = run("browser_type", {{"ref", 6}, {"text", "Ada"}, {"submit", true}});
  ASSERT_FALSE(typed.is_error) << typed.content;
  ASSERT_EQ(approvals.asked.size(), 1u);
  EXPECT_EQ(approvals.asked[0].second, "Type \"Ada\" into \"Your name\" and submit");
  EXPECT_NE(typed.content.find("Typed into \"Your name\" and pressed Enter."), std::string::npos) << typed.content;
  bool submitted = false;
  for (const auto& r : server.requests()) submitted = submitted || r.target == "/submitted?name=Ada";
  EXPECT_TRUE(submitted);

  ASSERT_FALSE(run("browser_open", {{"url", page("/page")}}).is_error);
  approvals.asked.clear();
  auto clicked = run("browser_click", {{"text_match", "SIGN"}});  // the earlier partial match wins
  EXPECT_TRUE(clicked.content.starts_with("Clicked \"Sign up\".\n\nTitle: /signup")) << clicked.content;
  EXPECT_TRUE(approvals.asked.empty()) << "a plain link asked in acceptEdits mode";

  EXPECT_EQ(run("browser_close", Json::object()).content, "Closed the browser.");
  auto again = run("browser_close", Json::object());
  EXPECT_EQ(again.content, "The browser was not open.");
  EXPECT_FALSE(again.is_error);
  EXPECT_EQ(run("browser_read", Json::object()).content, "No browser page is open. Call browser_open first.");
}

TEST_F(RealBrowser, NumbersAtMostEightyAndCapturesTheFullPage) {
  ctx.permission_mode = "auto";
  auto links = run("browser_open", {{"url", page("/links")}});
  ASSERT_FALSE(links.is_error) << links.content;
  EXPECT_TRUE(approvals.asked.empty()) << "auto mode asked to open a local page";
  EXPECT_NE(links.content.find("\n[80] link \"link 80\""), std::string::npos);
  EXPECT_EQ(links.content.find("[81]"), std::string::npos);

  ASSERT_FALSE(run("browser_open", {{"url", page("/page")}}).is_error);
  auto shot = run("browser_screenshot", {{"full_page", true}});
  ASSERT_FALSE(shot.is_error) << shot.content;
  const auto media = shot.content.rfind("\nMEDIA: ");
  ASSERT_NE(media, std::string::npos);
  const fs::path file = shot.content.substr(media + 8);
  EXPECT_TRUE(file.filename().string().starts_with("screenshot-") && file.extension() == ".png") << file;
  EXPECT_EQ(file.parent_path(), core.core->workspace_dir / "media");
  std::ifstream png(file, std::ios::binary);
  unsigned char header[24] = {};
  png.read(reinterpret_cast<char*>(header), sizeof header);
  const unsigned height = header[20] << 24 | header[21] << 16 | header[22] << 8 | header[23];
  EXPECT_GT(height, 4000u) << "the screenshot did not go beyond the viewport";
}

TEST_F(RealBrowser, RefusesAnElementThatChangedDuringTheApproval) {
  // The page asks the server every 50 ms whether to swap its button's label and turn its field into a
  // password field; the approval below tells the server to, and answers once the page says it changed.
  // Shared with the server's handler, which the page keeps calling until the fixture closes the browser.
  struct State {
    std::atomic<bool> swap{false};
    std::atomic<int> seen_after_swap{0};  // the page has changed itself this many times since the swap
  };
  auto state = std::make_shared<State>();
  server.route("GET", "/state", [state](const httplib::Request&, httplib::Response& res) {
    res.set_content(state->swap ? "swap" : "keep", "text/plain");
  });
  // The page says when it has changed: its requests go through the browser's gate and may overlap.
  server.route("GET", "/changed", [state](const httplib::Request&, httplib::Response& res) {
    if (state->swap) ++state->seen_after_swap;
    res.set_content("ok", "text/plain");
  });
  server.route("GET", "/changing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<title>Changing</title><form action="/paid"><input id="f" name="note" placeholder="Note">
<button id="b">Save draft</button></form>
<script>setInterval(async () => {
  if (await (await fetch('/state')).text() !== 'swap') return;
  document.getElementById('b').textContent = 'Pay now';
  document.getElementById('f').type = 'password';
  fetch('/changed');
}, 50);</script>)",
                    "text/html");
  });
  ctx.permission_mode = "ask";
  approvals_options.ask = [&](AppCore&, const RunContext&, std::string_view tool, std::string_view question,
                                  std::string_view) {
    approvals.asked.emplace_back(tool, question);
    if (tool == "browser_open") return true;  // the page is only changed while the click or the typing waits
    state->swap = true;
    for (int i = 0; i < 200 && state->seen_after_swap < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  };
  const std::string changed =
      "The page changed while the approval was pending, so that element is no longer the one the user approved. Call "
      "browser_read and try again.";
  ASSERT_FALSE(run("browser_open", {{"url", page("/changing")}}).is_error);
  EXPECT_EQ(run("browser_click", {{"selector", "#b"}}).content, changed);
  ASSERT_EQ(approvals.asked.size(), 2u);
  EXPECT_EQ(approvals.asked[1].second, "Submit a form in the browser by clicking \"Save draft\"");
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/paid") << "the changed button was clicked";

  state->swap = false;
  state->seen_after_swap = 0;
  ASSERT_FALSE(run("browser_open", {{"url", page("/changing")}}).is_error);
  EXPECT_EQ(run("browser_type", {{"selector", "#f"}, {"text", "secret"}}).content,
            "That is a password or payment field. Corvane never types credentials or card details; ask the user to fill it in themselves.");
}

// The field is judged where the text goes in, not only before: a page that changes it as the tools
// reach for it (its own handlers run while the tools focus and type) gets nothing it was not judged for.
TEST_F(RealBrowser, TypesOnlyIntoTheFieldAsItIsWhenTheTextArrives) {
  server.route("GET", "/(typed|paid|searched)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Arrived</title>", "text/html");
  });
  struct Case {
    std::string name, page;
    Json input;
    std::string says;  // how the tool's answer starts
  } cases[] = {
      {"a field that turns into a password field once focused",
       R"(<input id="f" placeholder="Note" onfocus="this.type = 'password'">
<script>f.addEventListener('input', () => fetch('/typed?v=' + encodeURIComponent(f.value)));</script>)",
       {{"selector", "#f"}, {"text", "secret"}},
       "That is a password or payment field."},
      {"a field that hands the focus to a pay button once typed into",
       R"(<form action="/paid"><button id="pay">Pay now</button></form>
<form action="/searched"><input id="q" placeholder="Search"></form>
<script>q.addEventListener('input', () => pay.focus());</script>)",
       {{"selector", "#q"}, {"text", "shoes"}, {"submit", true}},
       "Typed into \"Search\", but the page changed it before Enter, so Enter was not passed on."},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/trap" + std::to_string(++number);
    server.route("GET", path, [&c](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Trap</title>" + c.page, "text/html");
    });
    ASSERT_FALSE(run("browser_open", {{"url", page(path)}}).is_error);
    ToolOutput out = run("browser_type", c.input);
    EXPECT_TRUE(out.is_error) << out.content;
    EXPECT_TRUE(out.content.starts_with(c.says)) << out.content;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& r : server.requests())
      EXPECT_TRUE(r.path != "/typed" && r.path != "/paid") << r.target << " was reached";
  }
}

// A page of this machine is asked for however its address is written, and a page that goes on to another
// local service (here by a redirect) is judged again where it lands: left for a blank page unless allowed.
TEST_F(RealBrowser, AsksForEveryFormOfALocalAddressAndJudgesWhereThePageLands) {
  const std::string port = std::to_string(server.port());
  approvals.answer = false;
  for (const std::string& url : {"http://foo.localhost:" + port + "/page", "http://FOO.LocalHost.:" + port + "/page",
                                 "http://localhost:" + port + "/page", "http://127.1:" + port + "/page",
                                 "http://0x7f000001:" + port + "/page", "http://2130706433:" + port + "/page",
                                 "http://[::ffff:127.0.0.1]:" + port + "/page"}) {
    approvals.asked.clear();
    ToolOutput out = run("browser_open", {{"url", url}});
    EXPECT_TRUE(out.is_error) << url;
    ASSERT_EQ(approvals.asked.size(), 1u) << url << " opened unasked";
    EXPECT_EQ(approvals.asked[0].second, "Open a local or private address in the browser: " + url);
  }
  EXPECT_TRUE(server.requests().empty()) << "a refused page was loaded";

  FakeHttpServer other;
  other.route("GET", "/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Landing</title><p>Other service</p>", "text/html");
  });
  const std::string landing = other.base_url() + "/landing";
  server.route("GET", "/go", [landing](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", landing);
  });
  // The user allows the page the agent asked for, not the one it leads to.
  approvals_options.ask = [&](AppCore&, const RunContext&, std::string_view tool, std::string_view question,
                             std::string_view) {
    approvals.asked.emplace_back(tool, question);
    return question.ends_with("/go");
  };
  approvals.asked.clear();
  ToolOutput went = run("browser_open", {{"url", page("/go")}});
  EXPECT_TRUE(went.is_error);
  EXPECT_TRUE(went.content.starts_with("The page went on to a local or private address (" + landing + ") and was left."))
      << went.content;
  ASSERT_EQ(approvals.asked.size(), 2u);
  EXPECT_EQ(approvals.asked[1].second, "Open a local or private address in the browser: " + landing);
  ToolOutput after = run("browser_read", Json::object());
  EXPECT_EQ(after.content.find("Other service"), std::string::npos) << after.content;

  // Allowed, the page is read, and later calls on it ask nothing more.
  approvals_options.ask = approvals.options().ask;
  approvals.answer = true;
  approvals.asked.clear();
  ToolOutput allowed = run("browser_open", {{"url", page("/go")}});
  EXPECT_NE(allowed.content.find("Other service"), std::string::npos) << allowed.content;
  EXPECT_EQ(approvals.asked.size(), 2u);
  EXPECT_NE(run("browser_read", Json::object()).content.find("Other service"), std::string::npos);
  EXPECT_EQ(approvals.asked.size(), 2u);
}

TEST_F(RealBrowser, ExitKillsABrowserThatAToolCallHolds) {
  // A page that never finishes loading keeps browser_open waiting, its page's permit held.
  server.route("GET", "/endless", [&](const httplib::Request&, httplib::Response& res) {
    server.stream_reply(res, "text/html", [](FakeStreamWriter& out) {
      out.write("<title>Endless</title><p>still loading");
      for (int i = 0; i < 300 && out.pause(std::chrono::milliseconds(100)); ++i) out.write(".");
    });
  });
  ctx.permission_mode = "auto";
  ToolOutput opened;
  std::thread call([&] { opened = run("browser_open", {{"url", page("/endless")}}); });
  std::vector<pid_t> pids;
  for (int i = 0; i < 200 && pids.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (server.wait_for_requests(1, std::chrono::milliseconds(0))) pids = browser_pids_for_test();
  }
  ASSERT_FALSE(pids.empty()) << "the browser never started";
  app_exit_cleanup();
  for (pid_t pid : pids) EXPECT_TRUE(process_wait_gone(pid)) << "the browser outlived the exit";
  call.join();
  EXPECT_TRUE(opened.is_error) << opened.content;
  EXPECT_TRUE(browser_pids_for_test().empty()) << "a browser was started after the exit";
  browser_exit_reset_for_test();
}

// The browser belongs to the program, not to the run whose call started it: a run's thread that ends
// leaves the page open for the next call.
TEST_F(RealBrowser, TheBrowserOutlivesTheRunThatStartedIt) {
  ToolOutput opened;
  std::thread run_thread([&] { opened = run("browser_open", {{"url", page("/page")}}); });
  run_thread.join();
  ASSERT_FALSE(opened.is_error) << opened.content;
  const std::vector<pid_t> pids = browser_pids_for_test();
  ASSERT_EQ(pids.size(), 1u);
  ToolOutput read = run("browser_read", {{"selector", "#part"}});
  EXPECT_FALSE(read.is_error) << read.content;
  EXPECT_NE(read.content.find("Only this part."), std::string::npos) << read.content;
  EXPECT_EQ(browser_pids_for_test(), pids) << "another browser was started";
}

TEST_F(RealBrowser, ToolTestReadsItsOwnPageAndLeavesTheSlotEmpty) {
  AppConfig config = app_config_default();
  config.tools = tools;
  ASSERT_TRUE(config_save(*core.core->db, config));
  ASSERT_FALSE(run("browser_open", {{"url", page("/page")}}).is_error);
  auto outcome = core.call("tool_test", {{"kind", "browser"}});
  ASSERT_TRUE(outcome) << outcome.error().dump();
  EXPECT_EQ((*outcome)["message"], tools.browser_path.value());
  EXPECT_EQ(run("browser_read", Json::object()).content, "No browser page is open. Call browser_open first.");
  EXPECT_TRUE(browser_pids_for_test().empty()) << "the test's browser was left running";
}

// The DevTools connection against what a real browser will not do on cue: a fake browser program that
// writes its port file (or exits at once), a fake discovery endpoint and a fake page connection.
#include "tools/browser_session.h"

#include <gtest/gtest.h>

#include "support/error_of.h"
#include <sys/stat.h>

#include <fstream>

#include "support/fake_http_server.h"
#include "support/fake_ws_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {
// A stand-in browser: writes `port_line` into the profile's port file, then waits to be killed; or, with
// an exit code, ends at once.
fs::path fake_browser(const fs::path& dir, const std::string& port_line, std::optional<int> exit_code = std::nullopt) {
  const fs::path script = dir / "fake-browser";
  std::ofstream out(script);
  out << "#!/bin/sh\n";
  if (exit_code) {
    out << "exit " << *exit_code << "\n";
  } else {
    out << "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) dir=\"${a#--user-data-dir=}\";; esac; done\n"
        << "printf '%s\\n' '" << port_line << "' > \"$dir/DevToolsActivePort\"\n"
        << "exec sleep 60\n";
  }
  out.close();
  ::chmod(script.c_str(), 0755);
  return script;
}

ToolsConfig tools_with(const fs::path& browser) {
  ToolsConfig tools;
  tools.browser_path = browser.string();
  return tools;
}

// A page connection that answers each command with what `reply` makes of it.
void answer_commands(FakeWsPeer& peer, const std::function<void(FakeWsPeer&, const Json&)>& reply) {
  while (auto m = peer.read()) {
    auto command = json_parse(m->data);
    if (command) reply(peer, *command);
  }
}
}  // namespace

TEST(BrowserSession, PortFileLines) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"9222\n/devtools/browser/x\n", 9222}, {"  9222  \r\n", 9222}, {"+80", 80}, {"0\n", std::nullopt},
      {"", std::nullopt},                    {"65536", std::nullopt}, {"12a", std::nullopt}, {"-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(devtools_port_parse(c.text), c.port) << "[" << c.text << "]";
}

TEST(BrowserSession, ABrowserThatExitsAtOnceIsReportedWithItsStatus) {
  TempDir dir;
  Cancel cancel;
  auto launched = browser_launch(dir.path(), tools_with(fake_browser(dir.path(), "", 3)), cancel);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(),
            "The browser closed right after starting (exit status: 3). If this profile is in use by another window, close it, "
            "or try again.");
  EXPECT_TRUE(fs::is_directory(dir.path() / "browser-profile"));

  ToolsConfig missing;
  missing.browser_path = (dir.path() / "nothing-here").string();
  launched = browser_launch(dir.path(), missing, cancel);
  ASSERT_FALSE(launched);
  EXPECT_TRUE(launched.error().starts_with("No Chrome, Edge, Chromium or Brave was found on this computer.")) << launched.error();
}

TEST(BrowserSession, DiscoveryFallsBackToANewTargetAndRefusesRemoteAddresses) {
  TempDir dir;
  Cancel cancel;
  FakeWsServer page([](FakeWsPeer& peer) {
    answer_commands(peer, [](FakeWsPeer& p, const Json& command) {
      const std::uint64_t id = command["id"].get<std::uint64_t>();
      p.send_text(R"({"method":"Page.loadEventFired","params":{}})");                        // an event
      p.send_text(Json{{"id", id + 100}, {"result", {{"stale", true}}}}.dump());              // a stale reply
      p.send_text("not json");
      p.send_binary("\x01\x02");
      if (command["method"] == "Broken.method") {
        p.send_text(Json{{"id", id}, {"error", {{"code", -32000}}}}.dump());
      } else if (command["method"] == "Runtime.evaluate") {
        p.send_text(Json{{"id", id},
                         {"result", {{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: boom\n    at x"}}}}}}}}
                        .dump());
      } else {
        p.send_text(Json{{"id", id}, {"result", {{"echo", command["method"]}}}}.dump());
      }
    });
  });
  FakeHttpServer discovery;
  discovery.route("GET", "/json/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  discovery.route("PUT", "/json/new", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Json{{"webSocketDebuggerUrl", page.url("/devtools/page/1")}}.dump(), "application/json");
  });
  auto session = browser_launch(dir.path(), tools_with(fake_browser(dir.path(), std::to_string(discovery.port()))), cancel);
  ASSERT_TRUE(session) << session.error();
  int lists = 0, puts = 0;
  for (const auto& r : discovery.requests()) {
    lists += r.path == "/json/list";
    if (r.method == "PUT") {
      ++puts;
      EXPECT_EQ(r.target, "/json/new?about:blank");
    }
  }
  EXPECT_EQ(lists, 30);
  EXPECT_EQ(puts, 1);

  auto result = cdp_call(**session, "Page.enable", Json::object(), cancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["echo"], "Page.enable") << "the event, the stale reply and the noise were not skipped";
  EXPECT_EQ(error_of(cdp_call(**session, "Broken.method", Json::object(), cancel)), "Broken.method: failed");
  EXPECT_EQ(error_of(cdp_evaluate(**session, "throw new Error('boom')", cancel)), "Error: boom");
  const pid_t pid = (*session)->child.pid();
  session->reset();
  EXPECT_NE(::kill(pid, 0), 0) << "dropping the session left the browser running";

  // A page target on the IPv6 loopback is not one this program connects to.
  FakeHttpServer v6;
  v6.route("GET", "/json/list", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(Json::array({{{"type", "page"}, {"webSocketDebuggerUrl", "ws://[::1]:9/devtools/page/1"}}}).dump(), "application/json");
  });
  auto refused = browser_launch(dir.path(), tools_with(fake_browser(dir.path(), std::to_string(v6.port()))), cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unexpected debugging address");
}

TEST(BrowserSession, TheSlotPermitWaitsAndObeysCancel) {
  BrowserSlot slot;
  Cancel cancel;
  auto first = browser_slot_lock(slot, cancel);
  ASSERT_TRUE(first);
  EXPECT_FALSE(browser_slot_try_lock(slot));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  EXPECT_FALSE(browser_slot_lock(slot, cancel)) << "a cancelled wait took the permit";
  canceller.join();
  first->release();
  EXPECT_TRUE(browser_slot_try_lock(slot));
}

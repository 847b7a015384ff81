// The fixture of the tests that drive Debian's real chromium: a temporary data folder, a loopback server
// for the pages, and a fake approver. Chromium could reach the internet, so these run only where the
// process has no network but loopback (tests/e2e/real_browser.sh runs the binary inside `unshare -n` with
// lo up); elsewhere they are skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "runs/run_context.h"
#include "support/approval_fake.h"
#include "support/fake_http_server.h"
#include "support/network_isolation.h"
#include "support/test_core.h"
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
    if (!IsSkipped()) (void)run("browser_close", Json::object());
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
}  // namespace real_browser

using real_browser::chromium_wrapper;
using real_browser::RealBrowser;

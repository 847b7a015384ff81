// The browser tools against a stand-in browser: what they do when the browser cannot say, or says
// something a page's script would hide, about where its page is.
#include "tools/browser_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/approval_fake.h"
#include "support/fake_browser.h"
#include "support/test_core.h"
#include "tools/browser_gate.h"

namespace {
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct FakeBrowserTools : ::testing::Test {
  void SetUp() override {
    // The address the agent opens is public to the tools' own judging; the stand-in then says where the
    // page really is.
    browser_resolver_set_for_test([](const std::string&) { return std::vector<std::string>{"8.8.8.8"}; });
    ctx.permission_mode = "acceptEdits";
    approvals.answer = false;
  }
  void TearDown() override {
    (void)run("browser_close", Json::object());
    browser_resolver_set_for_test(nullptr);
  }
  void use(FakeBrowserOptions options) {
    options.log = core.dir.path() / "commands.log";
    tools.browser_path = fake_browser(core.dir.path(), options).string();
  }
  ToolOutput run(std::string_view tool, const Json& input) {
    return browser_tool_run(tool, *core.core, ctx, tools, input, approvals.options().ask);
  }

  TestCore core;
  ToolsConfig tools;
  RunContext ctx;
  ApprovalFake approvals;
};
}  // namespace

// A browser that cannot say where its page is: no tool reads or touches the page.
TEST_F(FakeBrowserTools, NothingIsDoneWhereThePageCannotBeTold) {
  use({.page_url = ""});
  ToolOutput opened = run("browser_open", {{"url", "http://public.test/"}});
  EXPECT_TRUE(opened.is_error);
  EXPECT_TRUE(opened.content.starts_with("Could not tell which address the page is on")) << opened.content;
  for (const auto& [tool, input] : std::vector<std::pair<std::string, Json>>{
           {"browser_read", Json::object()},
           {"browser_click", {{"ref", 1}}},
           {"browser_type", {{"ref", 1}, {"text", ""}}},
           {"browser_screenshot", Json::object()}}) {
    ToolOutput out = run(tool, input);
    EXPECT_TRUE(out.is_error) << tool;
    EXPECT_TRUE(out.content.starts_with("Could not tell which address the page is on")) << tool << ": " << out.content;
  }
  EXPECT_EQ(file_text(core.dir.path() / "commands.log").find("page script"), std::string::npos) << "a script ran in the page";
}

// The browser says the page is on a local address (whatever the page's script would say): every tool asks
// before it reads or touches the page, and a no leaves the page.
TEST_F(FakeBrowserTools, APageOnALocalAddressIsAskedAboutBeforeAnyTool) {
  use({.page_url = "http://127.0.0.1:9/admin"});
  ToolOutput opened = run("browser_open", {{"url", "http://public.test/"}});
  EXPECT_TRUE(opened.content.starts_with("The page went on to a local or private address (http://127.0.0.1:9/admin) and was left."))
      << opened.content;
  for (const auto& [tool, input] : std::vector<std::pair<std::string, Json>>{
           {"browser_read", Json::object()},
           {"browser_click", {{"ref", 1}}},
           {"browser_type", {{"ref", 1}, {"text", ""}}},
           {"browser_screenshot", Json::object()}}) {
    approvals.asked.clear();
    ToolOutput out = run(tool, input);
    EXPECT_TRUE(out.is_error) << tool;
    ASSERT_EQ(approvals.asked.size(), 1u) << tool;
    EXPECT_EQ(approvals.asked[0].second, "Open a local or private address in the browser: http://127.0.0.1:9/admin");
  }
  const std::string log = file_text(core.dir.path() / "commands.log");
  EXPECT_EQ(log.find("page script"), std::string::npos) << "a script ran in the page";
  EXPECT_EQ(log.find("Input."), std::string::npos) << "input reached the page";
  EXPECT_EQ(log.find("Page.captureScreenshot"), std::string::npos);
}

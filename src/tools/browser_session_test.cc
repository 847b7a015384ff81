// The DevTools connection against what a real browser will not do on cue: a fake browser program that
// speaks the protocol on descriptors 3 and 4 (or exits at once).
#include "tools/browser_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/error_of.h"
#include "support/fake_browser.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {
ToolsConfig tools_with(const fs::path& browser) {
  ToolsConfig tools;
  tools.browser_path = browser.string();
  return tools;
}

}  // namespace

TEST(BrowserSession, ABrowserThatExitsAtOnceIsReportedWithItsStatus) {
  TempDir dir;
  Cancel cancel;
  // The fake's exit code 3 has to come back as "exit status: 3" in the error below.
  auto launched = browser_launch(dir.path(), tools_with(fake_browser(dir.path(), FakeBrowserOptions{.exit_code = 3})), cancel);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(),
            "The browser closed right after starting (exit status: 3). If this profile is in use by another window, close it, "
            "or try again.");
  // The profile directory is made even though the launch fails, and it stays afterwards.
  EXPECT_TRUE(fs::is_directory(dir.path() / "browser-profile"));

  // A configured path with no file behind it fails before any process can run, so the error speaks
  // of a missing browser, not of an exit status.
  ToolsConfig missing;
  missing.browser_path = (dir.path() / "nothing-here").string();
  launched = browser_launch(dir.path(), missing, cancel);
  ASSERT_FALSE(launched);
  EXPECT_TRUE(launched.error().starts_with("No Chrome, Edge, Chromium or Brave was found on this computer.")) << launched.error();
}

TEST(BrowserSession, AttachesToAPageOverThePipesAndSkipsWhatIsNotTheReply) {
  TempDir dir;
  Cancel cancel;
  auto session = browser_launch(dir.path(), tools_with(fake_browser(dir.path(), {})), cancel);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->target_id, "made") << "no page was made when the browser showed none";
  // The fake derives the session id from the target id, so this shows that the launch attached to
  // the very page it made.
  EXPECT_EQ((*session)->page_session, "session-of-made");
  struct stat info{};
  ASSERT_EQ(::stat((dir.path() / "browser-profile").c_str(), &info), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto result = cdp_call(**session, "Page.enable", Json::object(), cancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["echo"], "Page.enable") << "the event, the stale reply and the noise were not skipped";
  EXPECT_EQ((*result)["sessionId"], "session-of-made") << "a page command went to the browser itself";
  auto browser_level = cdp_browser_call(**session, "Browser.getVersion", Json::object(), cancel);
  ASSERT_TRUE(browser_level) << browser_level.error();
  EXPECT_EQ((*browser_level)["sessionId"], "");
  // A protocol error is prefixed with the method that failed, while an exception thrown by an
  // evaluated script comes back as its own text.
  EXPECT_EQ(error_of(cdp_call(**session, "Broken.method", Json::object(), cancel)), "Broken.method: failed");
  EXPECT_EQ(error_of(cdp_evaluate(**session, "throw new Error('boom')", cancel)), "Error: boom");
  auto address = browser_page_url(**session, cancel);
  EXPECT_EQ(address.value_or(address.error()), "about:blank");
  // The pid is copied first, because the reset destroys the child object that holds it.
  const pid_t pid = (*session)->child.pid();
  session->reset();
  // Signal 0 delivers nothing and only probes the pid. An exited child that was not waited for
  // would still be found, so the session must reap it too.
  EXPECT_NE(::kill(pid, 0), 0) << "dropping the session left the browser running";
}

TEST(BrowserSession, TheSlotPermitWaitsAndObeysCancel) {
  BrowserSlot slot;
  Cancel cancel;
  auto first = browser_slot_lock(slot, cancel);
  ASSERT_TRUE(first);
  EXPECT_FALSE(browser_slot_try_lock(slot));
  // The permit is held by this same thread, so the blocking lock below can end only through a
  // cancel from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  EXPECT_FALSE(browser_slot_lock(slot, cancel)) << "a cancelled wait took the permit";
  // The thread uses the local cancel by reference, and destroying it unjoined would terminate the
  // program.
  canceller.join();
  first->release();
  // The cancel is still set here, but the try variant does not take it and depends on the permit
  // alone.
  EXPECT_TRUE(browser_slot_try_lock(slot));
}

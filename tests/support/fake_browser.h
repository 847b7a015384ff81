// A stand-in for a Chromium-family browser, for the tests of the DevTools connection and the browser tools:
// what a real browser will not do on cue (end at once, fail to say where its page is).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

struct FakeBrowserOptions {
  std::optional<int> exit_code;           // end at once with this status
  std::string page_url = "about:blank";   // the page's address; empty: the browser cannot say
  std::filesystem::path log;              // where the commands' methods go (none when empty)
};

// Writes the stand-in program into `dir` and answers its path.
std::filesystem::path fake_browser(const std::filesystem::path& dir, const FakeBrowserOptions& options);

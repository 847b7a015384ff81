// The browser tools beside playwright-core's CDP session making the same DevTools calls, with the same
// waits, against the same chromium in the same run (bench/browser_cdp.mjs):
//   browser_open plus browser_read of a 2 MB loopback page;
//   a full-page screenshot of a long page.
// Prints the medians, the ratios ours/reference (goal: at most 1.2) and our peak memory. Chromium could
// reach the internet: run it with tests/support/loopback-only.sh (`make bench` does).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "app/app_core.h"
#include "bench_support.h"
#include "platform/process.h"
#include "runs/run_context.h"
#include "support/fake_http_server.h"
#include "support/network_isolation.h"
#include "tools/browser_scripts.h"
#include "tools/browser_session.h"
#include "tools/browser_tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Passed to the node program too. With 7 rounds median() takes index 7 / 2 = 3, the fourth
// smallest time, so one slow round doesn't move the result much.
constexpr int kRounds = 7;
// If the compiler was given a relative path, this resolves against the working directory at
// launch, so the bench must then be started from the directory it was compiled in.
const fs::path kRoot = fs::absolute(fs::path(__FILE__).parent_path().parent_path());

// About 2 MB of paragraphs and links.
std::string big_page() {
  std::string html = "<!doctype html><title>Big</title><body>";
  // The size is tested before each paragraph, so the body passes 2,097,152 bytes by less than one
  // paragraph.
  for (int i = 0; html.size() < (2u << 20); ++i)
    html += "<p>Paragraph " + std::to_string(i) + " of a long report about the garden, the harvest and the weather. "
            "<a href=\"/item/" + std::to_string(i) + "\">item " + std::to_string(i) + "</a></p>\n";
  return html + "</body>";
}

// A ratio under 1 means ours was faster: 240 ms beside 200 ms prints 1.20, just within the goal.
void report(const char* what, double ours, double reference) {
  std::printf("%-40s ours %8.1f ms   playwright-core %8.1f ms   ratio %.2f (goal <= 1.2)\n", what, ours, reference,
              ours / reference);
}

// The number after "key": in a one-line JSON object.
double json_number(const std::string& line, const std::string& key) {
  // The 3 covers the two quotes and the colon: in {"open_read":12.5} the match is at 1, the key
  // has 9 characters, and the number starts at 1 + 9 + 3 = 13. stod stops at the first character
  // that isn't part of the number. A missing key gives 0, and a space before the colon counts as
  // missing.
  const auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::stod(line.substr(at + key.size() + 3));
}
}  // namespace

int main() {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium) || !fs::exists(kRoot / "ui/node_modules/playwright-core")) {
    std::printf("chromium or playwright-core is not installed: browser benchmark skipped\n");
    return 0;
  }
  // Checked before anything can launch a browser; like a missing installation, it is a skip with
  // exit code 0.
  if (!network_isolated()) {
    std::printf("run it with tests/support/loopback-only.sh (chromium must not reach the internet): skipped\n");
    return 0;
  }
  // The process id keeps runs going on at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("corvane-browser-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "workspace" / "media");
  const fs::path wrapper = dir / "chromium-wrapper";
  // exec replaces the shell, so the process our tools start becomes chromium itself, and "$@"
  // hands on their own arguments after these flags. The stream is a temporary that closes at the
  // end of the statement; the script is therefore complete, and no longer open for writing, when
  // it is run.
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << chromium.string()
                         << " --no-sandbox --disable-gpu --disable-quic --disable-background-networking "
                            "--disable-component-update --disable-sync \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  // Both scripts go in the folder whose path the node program gets as its last argument.
  std::ofstream(dir / "read-open.js") << browser_read_script(std::nullopt, 6000);
  std::ofstream(dir / "read.js") << browser_read_script(std::nullopt, 20000);

  FakeHttpServer server;
  const std::string big = big_page();
  std::string tall = "<!doctype html><title>Long</title><body>";
  for (int i = 0; i < 400; ++i) tall += "<h2>Section " + std::to_string(i) + "</h2><p>Some text of the section.</p>";
  tall += "</body>";
  // The handlers hold the pages by reference. Both are built in full beforehand, so no round pays
  // for putting them together.
  server.route("GET", "/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/html"); });
  server.route("GET", "/long", [&](const httplib::Request&, httplib::Response& res) { res.set_content(tall, "text/html"); });
  const std::string big_url = server.base_url() + "/big", long_url = server.base_url() + "/long";

  AppCore core;
  core.data_dir = dir / "data";
  core.workspace_dir = dir / "workspace";
  ToolsConfig tools;
  tools.browser_path = wrapper.string();
  RunContext ctx;
  ctx.permission_mode = "auto";
  // An error is printed and the bench goes on. The name is printed with an explicit length because
  // a string_view need not end in a null character.
  auto run = [&](std::string_view tool, const Json& input) {
    ToolOutput out = browser_tool_run(tool, core, ctx, tools, input);
    if (out.is_error) std::printf("  %.*s failed: %s\n", int(tool.size()), tool.data(), out.content.c_str());
  };
  run("browser_open", {{"url", long_url}});  // the launch is not measured: both sides start their browser first
  const double ours_open = median_ms(kRounds, [&] {
    run("browser_open", {{"url", big_url}});
    run("browser_read", Json::object());
  });
  // The timed rounds left the browser on the big page; going back to the long one here keeps the
  // navigation out of the screenshot times.
  run("browser_open", {{"url", long_url}});
  const double ours_shot = median_ms(kRounds, [&] { run("browser_screenshot", {{"full_page", true}}); });
  // Our browser is closed before the reference starts its own, so the two don't share the machine.
  run("browser_close", Json::object());
  // Taken before node runs, and for this process alone: chromium's memory is not in it.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);

  std::string line;
  auto node = process_spawn(ProcessSpec{.program = "/usr/bin/node",
                                        .args = {(kRoot / "bench/browser_cdp.mjs").string(), chromium.string(), big_url,
                                                 long_url, std::to_string(kRounds), dir.string()},
                                        .out = StdioMode::Pipe,
                                        .err = StdioMode::Inherit});
  // Output arrives in chunks of any size, so it is joined before being searched. If node didn't
  // start, the text stays empty and the check below reports the failure.
  if (node) (void)process_pump(*node, PumpOptions{.on_stdout = [&](std::string_view chunk) { line += chunk; }});
  if (line.find("open_read") == std::string::npos) {
    std::printf("the playwright-core reference failed: %s\n", line.c_str());
  } else {
    report("browser_open + browser_read, 2 MB page", ours_open, json_number(line, "open_read"));
    report("full-page screenshot, long page", ours_shot, json_number(line, "screenshot"));
  }
  // Linux gives ru_maxrss in KiB, so 51,200 prints as 50.0 MiB.
  std::printf("our peak memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  fs::remove_all(dir);
  return 0;
}

// Media files and speech beside the plain programs doing the same work, in the same run:
//   media_read of a 20 MiB picture beside `base64 -w0` of the same file (goal: within 1.5x);
//   text_to_speech of one paragraph beside espeak-ng run directly on it (goal: within 1.2x).
// Prints the medians and the ratios ours/reference. Files live under $TMPDIR and are removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "app/app_core.h"
#include "bench_support.h"
#include "platform/process.h"
#include "storage/app_config.h"
#include "tools/media_files.h"
#include "tools/speech_tool.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kRounds = 9;
constexpr std::string_view kParagraph =
    "The agent saved the report in your project folder and sent a short summary to the team chat. Three tests "
    "failed on the first run because the database was still starting; after a retry every test passed, and the "
    "release notes now list the two fixes and the new setting for the browser path.";

void run_program(const std::string& program, std::vector<std::string> args) {
  auto child = process_spawn(ProcessSpec{.program = program, .args = std::move(args), .out = StdioMode::Null, .err = StdioMode::Null});
  if (child) child->wait();
}

void report(const char* what, double ours, double reference, double goal) {
  std::printf("%-44s ours %8.2f ms   reference %8.2f ms   ratio %.2f (goal <= %.1f)\n", what, ours, reference,
              ours / reference, goal);
}
}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("corvane-media-bench-" + std::to_string(::getpid()));
  const fs::path workspace = dir / "workspace";
  fs::create_directories(workspace / "media");

  const fs::path picture = workspace / "media" / "big.png";
  {
    std::string bytes(20u << 20, '\0');
    std::mt19937_64 rng(7);
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ofstream(picture, std::ios::binary) << bytes;
  }
  std::size_t length = 0;
  const double ours_read = median_ms(kRounds, [&] { length = media_read_data_url(picture.string(), workspace).value_or("").size(); });
  const double base64 = median_ms(kRounds, [&] { run_program("/usr/bin/base64", {"-w0", picture.string()}); });
  report("media_read 20 MiB vs base64 -w0", ours_read, base64, 1.5);
  if (length == 0) std::printf("  (media_read failed)\n");

  if (auto espeak = program_find_on_path("espeak-ng")) {
    AppCore core;
    core.workspace_dir = workspace;
    AppConfig config;
    const Json input = {{"text", kParagraph}};
    Cancel cancel;
    const double ours_speech = median_ms(kRounds, [&] { (void)speech_tool_run(core, config, input, std::nullopt, cancel); });
    const fs::path wav = dir / "direct.wav";
    const double direct = median_ms(kRounds, [&] { run_program(espeak->string(), {"-w", wav.string(), std::string(kParagraph)}); });
    report("text_to_speech paragraph vs espeak-ng", ours_speech, direct, 1.2);
  } else {
    std::printf("espeak-ng is not installed: speech skipped\n");
  }
  fs::remove_all(dir);
  return 0;
}

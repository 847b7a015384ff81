// The file search and shell tools against the programs they stand in for, in the same run.
//
// Builds a git repository of 50,000 source-like files under $TMPDIR (with .gitignore and .ignore files and
// ignored folders), then times the glob and grep tools beside `rg --files -g` and `rg -n` on the same tree,
// and the shell tool running `yes | head -c 200M` beside the same pipeline run straight into /dev/null.
// Prints the median of several rounds for each and the ratio ours/reference. The tree is removed at the end.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/cancel.h"
#include "tools/file_search_tools.h"
#include "tools/shell_tool.h"

namespace fs = std::filesystem;

namespace {
constexpr int kTopDirs = 50;
constexpr int kSubDirs = 10;
constexpr int kFilesPerDir = 100;  // 50 x 10 x 100 = 50,000 files that the walk keeps
constexpr int kRounds = 5;

const char* kWords[] = {"fn", "let", "return", "struct", "impl", "match", "self", "value", "result", "error",
                        "config", "buffer", "index", "parse", "render", "client", "server", "token", "stream", "cache"};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string file_text(std::mt19937& rng, int lines) {
  std::uniform_int_distribution<int> word(0, std::size(kWords) - 1), count(4, 12);
  std::string text;
  for (int l = 0; l < lines; ++l) {
    int n = count(rng);
    for (int w = 0; w < n; ++w) {
      text += kWords[word(rng)];
      text += ' ';
    }
    text += '\n';
  }
  return text;
}

fs::path build_tree() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp ? tmp : "/tmp") / fmt::format("corvane-tools-bench-{}", ::getpid());
  fs::create_directories(root);
  std::system(fmt::format("git -C '{}' init -q", root.string()).c_str());
  write_file(root / ".gitignore", "target/\n*.tmp\n/dist\n");
  std::mt19937 rng(7);
  for (int d = 0; d < kTopDirs; ++d) {
    fs::path top = root / fmt::format("pkg{:02}", d);
    for (int s = 0; s < kSubDirs; ++s) {
      fs::path sub = top / fmt::format("mod{}", s);
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string text = file_text(rng, 40);
        // A rare marker, so that grep reads everything and reports few lines.
        if ((d * kSubDirs + s) * kFilesPerDir + f == 31337 || (f == 77 && s == 3)) text += "needle_marker found\n";
        write_file(sub / fmt::format("file{:03}.{}", f, f % 3 == 0 ? "rs" : f % 3 == 1 ? "ts" : "md"), text);
      }
      write_file(sub / "scratch.tmp", "needle_marker ignored\n");
    }
    if (d % 10 == 0) write_file(top / ".ignore", "mod9/\n");
    fs::create_directories(top / "target");
    for (int f = 0; f < 20; ++f) write_file(top / "target" / fmt::format("build{}.rs", f), "needle_marker built\n");
  }
  return root;
}

double seconds_of(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs both sides in alternation and prints the medians and their ratio.
void compare(const std::string& what, const std::function<void()>& ours, const std::function<void()>& reference) {
  std::vector<double> a, b;
  ours();  // warm the page cache for both
  reference();
  for (int i = 0; i < kRounds; ++i) {
    a.push_back(seconds_of(ours));
    b.push_back(seconds_of(reference));
  }
  double ma = median(a), mb = median(b);
  std::printf("%-34s ours %8.1f ms   reference %8.1f ms   ratio %.2f\n", what.c_str(), ma * 1000, mb * 1000, ma / mb);
}

void run_quiet(const std::string& command) {
  if (std::system((command + " > /dev/null 2>&1").c_str()) == -1) std::perror("system");
}
}  // namespace

int main() {
  fs::path root = build_tree();
  std::string dir = root.string();
  std::printf("tree: %s (%d files kept by the walk)\n", dir.c_str(), kTopDirs * kSubDirs * kFilesPerDir);

  for (const char* pattern : {"**/file07*.rs", "pkg1*/**/*.ts"}) {
    compare(fmt::format("glob {}", pattern), [&] { (void)glob_files(dir, pattern); },
            [&] { run_quiet(fmt::format("cd '{}' && rg --files -g '{}'", dir, pattern)); });
  }
  // Patterns that match few lines, so that neither side stops early.
  for (const char* pattern : {"needle_marker", "token\\s+stream\\s+cache\\s+buffer"}) {
    compare(fmt::format("grep {}", pattern), [&] { (void)grep_files(dir, pattern, std::nullopt, false); },
            [&] { run_quiet(fmt::format("cd '{}' && rg -n '{}'", dir, pattern)); });
  }
  // Two references: the pipeline writing straight into /dev/null (nobody reads it), and the same output
  // read through a pipe by cat, as any program that looks at the output must.
  auto ours_shell = [] { (void)shell_run("yes | head -c 200M", 600'000, std::nullopt, Cancel()); };
  compare("shell yes | head -c 200M", ours_shell, [] { run_quiet("bash -lc 'yes | head -c 200M'"); });
  compare("shell ... (reference read by cat)", ours_shell, [] { run_quiet("bash -lc 'yes | head -c 200M' | cat"); });

  fs::remove_all(root);
  return 0;
}

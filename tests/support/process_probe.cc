/*
 * Answers questions about processes from what /proc shows, and builds shell commands from lists of
 * templates in the support folder. Waiting for an exit polls the same liveness check, so a process
 * that has become a zombie ends the wait too. The command builders only return text; running it,
 * and reading the process id back from the file, is left to the caller.
 */
#include "support/process_probe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The program name in parentheses may itself hold spaces or ')', so the last ')' ends it: in "7
  // (a) b) S 1" the state S stands two characters after that one.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool process_wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Liveness is tested before the clock, so a limit of zero still makes one check.
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<pid_t> process_children_with(std::string_view text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    // A process that ended since the folder was listed gives an empty line here and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    // The arguments in cmdline are separated by NUL bytes, so a text with a space matches only
    // within a single argument.
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

std::vector<std::string> detaching_commands(const std::string& file) {
  // The forms live in one list that the end-to-end test of the whole program reads too.
  std::ifstream list(std::filesystem::path(CORVANE_TEST_SUPPORT_DIR) / "detaching_commands.txt");
  std::vector<std::string> forms;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) forms.push_back(line);
  // A list that could not be read must not leave the tests that walk it with nothing to check.
  if (forms.empty()) throw std::runtime_error("tests/support/detaching_commands.txt could not be read");
  std::vector<std::string> commands;
  // {0} in a form becomes the file; the added loop holds the shell until that file has content.
  for (const std::string& form : forms)
    commands.push_back(fmt::format(fmt::runtime(form), file) +
                       fmt::format("\nwhile [ ! -s {0} ]; do sleep 0.01; done", file));
  return commands;
}

std::vector<std::string> mark_hiding_commands(const std::string& file) {
  const std::filesystem::path support(CORVANE_TEST_SUPPORT_DIR);
  std::ifstream list(support / "mark_hiding_commands.txt");
  std::vector<std::string> commands;
  // These templates may also use {1}, the support folder.
  for (std::string line; std::getline(list, line);)
    if (!line.empty())
      commands.push_back(fmt::format(fmt::runtime(line), file, support.string()) +
                         fmt::format("\nwhile [ ! -s {0} ]; do sleep 0.01; done", file));
  if (commands.empty()) throw std::runtime_error("tests/support/mark_hiding_commands.txt could not be read");
  return commands;
}

pid_t pid_in_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

#include "support/process_probe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool process_wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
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
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

std::vector<std::string> detaching_commands(const std::string& file) {
  const std::vector<std::string> forms = {
      "sleep 300 >/dev/null 2>&1 & echo $! > {0}",
      "setsid sleep 300 >/dev/null 2>&1 & echo $! > {0}",
      "nohup sleep 300 >/dev/null 2>&1 & disown; echo $! > {0}",
      "( (sleep 300 >/dev/null 2>&1 & echo $! > {0}) & )",
      "setsid sh -c 'sleep 300 & echo $! > {0}' >/dev/null 2>&1 &",
      "setsid sh -c '(sleep 300 >/dev/null 2>&1 & echo $! > {0}) &' </dev/null >/dev/null 2>&1",
      "env -i /bin/sh -c 'sleep 300 & echo $! > {0}' >/dev/null 2>&1 &",
      "setsid sh -c 'env -i /bin/sleep 300 & echo $! > {0}; wait' >/dev/null 2>&1 &",
  };
  std::vector<std::string> commands;
  for (const std::string& form : forms)
    commands.push_back(fmt::format(fmt::runtime(form), file) +
                       fmt::format("\nwhile [ ! -s {0} ]; do sleep 0.01; done", file));
  return commands;
}

pid_t pid_in_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

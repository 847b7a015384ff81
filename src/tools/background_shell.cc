#include "tools/background_shell.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "platform/child_groups.h"
#include "platform/locked.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/task.h"
#include "platform/text.h"
#include "tools/shell_tool.h"

namespace {
constexpr std::size_t kKeptOutputBytes = 200'000;
constexpr std::size_t kMaxRunning = 16;
constexpr std::string_view kRegistryUnavailable = "process registry is unavailable";

// The kept output is the part of `buffer` from `start` on; dropped bytes are compacted away only once they
// are as many as the kept ones, so that trimming costs no more than appending.
struct KeptOutput {
  std::string buffer;
  std::size_t start = 0;
  std::size_t read_pos = 0;  // in the kept output: the first byte no read with an id has returned yet
  std::string_view text() const { return std::string_view(buffer).substr(start); }
};

struct ExitState {
  std::optional<int> code;  // none while running; -1 for a signal, a stop or a failed wait
};

struct BackgroundProcess {
  std::string command;
  Locked<KeptOutput> output;
  Locked<ExitState> status;
  Cancel cancel;
  // The shell once its streams have ended, not reaped: its id keeps naming the group that processes it
  // left behind (`cmd &`, nohup) still belong to, until the entry is stopped or pruned.
  Locked<std::optional<ChildProcess>> ended;
  std::string tag;  // the shell's tag, which everything it started carries (child_groups.h)
};

// Stops the entry's process group, whether its watcher still reads it (the cancel) or it has ended (the
// kill of the kept group). With `reap` the ended shell is reaped too, which frees the group's number.
void entry_stop(BackgroundProcess& process, bool reap) {
  process.cancel.cancel();
  {
    auto held = process.ended.lock();
    if (held && **held) {
      (**held)->kill_group();
      if (reap) {
        (**held)->wait();
        (*held)->reset();
      }
    }
  }
  // What the shell left running ends with it, however it detached (the shell itself carries the tag too).
  child_tag_kill(process.tag);
}

using Registry = std::map<std::string, std::shared_ptr<BackgroundProcess>>;

// Created on first use and never destroyed: reader tasks may still finish while the process exits.
Locked<Registry>& background_registry() {
  static auto* registry = new Locked<Registry>();
  return *registry;
}

void output_append(BackgroundProcess& process, std::string_view prefix, std::string_view line) {
  auto held = process.output.lock();
  if (!held) return;
  KeptOutput& kept = **held;
  kept.buffer.append(prefix);
  kept.buffer.append(utf8_lossy(line));
  kept.buffer.push_back('\n');
  std::size_t size = kept.buffer.size() - kept.start;
  if (size > kKeptOutputBytes) {
    std::size_t cut = size - kKeptOutputBytes;
    while (cut < size && utf8_continuation(kept.buffer[kept.start + cut])) ++cut;
    kept.start += cut;
    kept.read_pos = kept.read_pos > cut ? kept.read_pos - cut : 0;
    if (kept.start >= kKeptOutputBytes) {
      kept.buffer.erase(0, kept.start);
      kept.start = 0;
    }
  }
}

void status_set(BackgroundProcess& process, int code) {
  if (auto held = process.status.lock(); held && !(*held)->code) (*held)->code = code;
}

// Reads both streams line by line and records the exit; a cancel kills the group. The ended shell is kept
// unreaped in the entry afterwards.
void background_watch(ChildProcess child, const std::shared_ptr<BackgroundProcess>& process) {
  LineSplitter out_lines(kKeptOutputBytes), err_lines(kKeptOutputBytes);
  auto to_out = [&](std::string_view line) { output_append(*process, "", line); };
  auto to_err = [&](std::string_view line) { output_append(*process, "[stderr] ", line); };
  PumpOptions options;
  options.cancel = &process->cancel;
  options.on_stdout = [&](std::string_view chunk) { out_lines.feed(chunk, to_out); };
  options.on_stderr = [&](std::string_view chunk) { err_lines.feed(chunk, to_err); };
  // The shell's own output has been read when its end is told; its unterminated last lines are kept
  // before the status says it ended.
  options.on_exit = [&](const ProcessExit& end) {
    out_lines.finish(to_out);
    err_lines.finish(to_err);
    status_set(*process, end.code.value_or(-1));
  };
  options.leave_unreaped = true;
  PumpResult result = process_pump(child, options);
  out_lines.finish(to_out);
  err_lines.finish(to_err);
  if (result.end != PumpEnd::Exited) {
    status_set(*process, -1);
    return;
  }
  if (auto held = process->ended.lock()) {
    **held = std::move(child);
    // A stop that came while the watcher handed the shell over finds it here.
    if (process->cancel.cancelled()) {
      (**held)->kill_group();
      (**held)->wait();
      (*held)->reset();
    }
  }
}

std::string new_id() {
  std::string hex = uuid_v4();
  std::erase(hex, '-');
  return "bg" + hex.substr(0, 8);
}

bool entry_running(BackgroundProcess& process) {
  auto held = process.status.lock();
  return held && !(*held)->code;
}

// An ended process whose output was read to its end leaves the registry at the next start.
bool entry_prunable(BackgroundProcess& process) {
  {
    auto status = process.status.lock();
    if (status && !(*status)->code) return false;
  }
  auto output = process.output.lock();
  return !output || (*output)->read_pos >= (*output)->text().size();
}
}  // namespace

ToolText shell_background_start(std::string_view command, const std::optional<std::string>& workdir) {
  auto registry = background_registry().lock();
  if (!registry) return std::unexpected(std::string(kRegistryUnavailable));
  Registry& entries = **registry;
  std::erase_if(entries, [](const auto& item) {
    if (!entry_prunable(*item.second)) return false;
    // What the shell left running goes with its entry: nothing could reach it afterwards.
    entry_stop(*item.second, true);
    return true;
  });
  std::size_t running = std::count_if(entries.begin(), entries.end(),
                                      [](const auto& item) { return entry_running(*item.second); });
  if (running >= kMaxRunning)
    return std::unexpected(
        fmt::format("{} background processes are already running; stop one with shell_kill", kMaxRunning));
  ProcessSpec spec = shell_command_build(command);
  if (workdir) spec.cwd = *workdir;
  spec.recorded = true;
  std::string id = new_id();
  while (entries.contains(id)) id = new_id();
  auto process = std::make_shared<BackgroundProcess>();
  process->command = std::string(command);
  // The watcher starts the shell itself: a child dies with the thread that started it, and the watcher
  // lives as long as the shell.
  auto spawned = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> spawn_error = spawned->get_future();
  auto started = task_spawn("bg-shell", [spec = std::move(spec), process, spawned] {
    auto child = process_spawn(spec);
    if (!child) {
      spawned->set_value(child.error().message);
      return;
    }
    process->tag = child->tag();
    spawned->set_value(std::nullopt);
    background_watch(std::move(*child), process);
  });
  if (!started) return std::unexpected(fmt::format("Failed to start {}: {}", "bash", started.error().message));
  if (auto error = spawn_error.get()) return std::unexpected(fmt::format("Failed to start {}: {}", "bash", *error));
  entries.emplace(id, std::move(process));
  return id;
}

ToolText shell_background_started(ToolText started) {
  if (!started) return started;
  return fmt::format(
      "Started in the background as {}. Read its output with shell_output (id {}); stop it with shell_kill.",
      *started, *started);
}

ToolText shell_output(std::string_view id, bool all) {
  auto registry = background_registry().lock();
  if (!registry) return std::unexpected(std::string(kRegistryUnavailable));
  auto it = (*registry)->find(std::string(id));
  if (it == (*registry)->end())
    return std::unexpected(fmt::format("No background process {}. Use shell_output without an id to list them.", id));
  BackgroundProcess& process = *it->second;
  std::string copy;
  std::size_t read_pos = 0;
  if (auto output = process.output.lock()) {
    copy = std::string((*output)->text());
    read_pos = (*output)->read_pos;
    (*output)->read_pos = copy.size();
  }
  std::size_t start = all ? 0 : std::min(read_pos, copy.size());
  while (start < copy.size() && utf8_continuation(copy[start])) ++start;
  std::string status_text;
  {
    auto status = process.status.lock();
    if (!status) return std::unexpected("status unavailable");
    status_text = (*status)->code ? fmt::format("exited with code {}", *(*status)->code) : "running";
  }
  std::string_view fresh = std::string_view(copy).substr(start);
  std::string shown = trim(fresh).empty() ? "(no new output)" : shell_output_clip(fresh);
  return fmt::format("[{}] {} ({})\n{}", id, process.command, status_text, shown);
}

std::string shell_output_list() {
  auto registry = background_registry().lock();
  if (!registry) return std::string(kRegistryUnavailable);
  if ((*registry)->empty()) return "No background processes.";
  std::vector<std::string> lines;
  for (const auto& [id, process] : **registry) {
    std::string status = "running";
    if (auto held = process->status.lock(); held && (*held)->code) status = fmt::format("exited {}", *(*held)->code);
    lines.push_back(fmt::format("{} | {} | {}", id, status, process->command));
  }
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

ToolText shell_kill(std::string_view id) {
  auto registry = background_registry().lock();
  if (!registry) return std::unexpected(std::string(kRegistryUnavailable));
  auto it = (*registry)->find(std::string(id));
  if (it == (*registry)->end()) return std::unexpected(fmt::format("No background process {}", id));
  entry_stop(*it->second, true);
  return fmt::format("Stopping {} ({})", id, it->second->command);
}

void background_processes_kill_all() {
  auto registry = background_registry().lock();
  if (!registry) return;
  // The groups are killed, not waited for: the program is about to end.
  for (const auto& [id, process] : **registry) entry_stop(*process, false);
}

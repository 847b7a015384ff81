// The child-process side of the command-line engines.
#include "cli_engines/cli_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cli_engines/cli_output.h"
#include "platform/broken_pipe.h"

namespace {
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
constexpr int kStdinPipeBytes = 1 << 20;

Result<void> input_write(ChildProcess& child, std::string_view input, const Cancel& cancel) {
  UniqueFd fd = std::move(child.stdin_pipe());
  if (!fd) return {};
  ::fcntl(fd.get(), F_SETPIPE_SZ, kStdinPipeBytes);
  return pipe_write_all(fd.get(), input, [&] { return cancel.cancelled() || child.has_exited(); });
}
}  // namespace

Result<void> pipe_write_all(int fd, std::string_view input, const std::function<bool()>& give_up) {
  const BrokenPipeShield shield;  // a child that exits before reading all of its input
  std::string error;
  while (!input.empty() && error.empty()) {
    ssize_t wrote = ::write(fd, input.data(), input.size());
    if (wrote > 0) {
      input.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && errno == EAGAIN) {
      if (give_up()) break;
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, 50);
    } else if (wrote < 0 && errno != EINTR) {
      error = std::strerror(errno);
    }
  }
  if (!error.empty()) return fail("INTERNAL", error, 500);
  return {};
}

Result<CliChildEnd> cli_child_run(const ProcessSpec& command, std::string_view input, const Cancel& cancel,
                                  CliStartWording wording, const std::function<void(std::string_view line)>& on_line,
                                  const std::function<bool()>& finished) {
  // The run's program and all it starts are recorded (and kept in a control group of their own where one
  // can be made), so that what the run started ends with the run, and a start after a crash ends it too.
  ProcessSpec recorded = command;
  recorded.recorded = true;
  auto spawned = process_spawn(recorded);
  if (!spawned) return fail("CLI_START_FAILED", fmt::format(fmt::runtime(wording.format), spawned.error().message), 500);
  ChildProcess child = std::move(*spawned);
  // Whatever way the run ends from here on, what the program left running goes with it.
  struct Leftovers {
    ChildProcess& child;
    ~Leftovers() {
      child.kill_leftovers();
      child.wait();
    }
  } leftovers{child};
  TRY(input_write(child, input, cancel));
  if (!child.stdout_pipe()) return fail("INTERNAL", "no stdout", 500);

  LineSplitter lines(kMaxLine);
  StderrCollector errors;
  PumpOptions options;
  options.cancel = &cancel;
  // The grace time starts at the closing event or at the program's own end, whichever comes first: a
  // process it left holding its output may keep the output open for as long as it likes.
  auto grace_start = [&] {
    if (!options.deadline) options.deadline = std::chrono::steady_clock::now() + kCliFinishGrace;
  };
  options.on_stdout = [&](std::string_view chunk) {
    lines.feed(chunk, on_line);
    // The pump reads its deadline anew before every wait, so setting it here bounds the rest of the run
    // from the closing event on.
    if (finished()) grace_start();
  };
  options.on_stderr = [&](std::string_view chunk) { errors.feed(chunk); };
  // Unreaped until the run ends, so that the program's id keeps naming its group for the kill.
  std::optional<ProcessExit> exited;
  options.on_exit = [&](const ProcessExit& end) {
    exited = end;
    grace_start();
  };
  options.leave_unreaped = true;
  PumpResult pumped = process_pump(child, options);
  CliChildEnd end;
  if (pumped.end == PumpEnd::Cancelled && !finished()) {
    end.cancelled = true;
    return end;
  }
  lines.finish(on_line);
  end.exit = pumped.exit ? pumped.exit : exited;
  if (pumped.end == PumpEnd::Failed) end.wait_error = pumped.error;
  end.stderr_text = errors.finish();
  return end;
}

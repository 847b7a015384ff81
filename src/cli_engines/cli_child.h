// One run of a command-line engine's program: start it, hand it its input, read its output line by line
// while the run's cancellation is watched, and collect its standard error. Cancelling kills the program's
// whole process group at once and reaps it. Once the program has given its closing event, or has exited
// without it, it and whatever holds its output get a short grace time to finish; then the group is ended,
// so a program that lingers after its answer, or leaves a process holding its output, cannot keep the
// turn running. The program runs recorded (child_groups.h, command_scopes.h): whatever way the run ends,
// what it started ends with it, and a start after a crash ends what a run left.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/process.h"
#include "platform/result.h"

struct CliChildEnd {
  bool cancelled = false;  // stopped before the closing event; a stop after it keeps the run's answer
  std::optional<ProcessExit> exit;
  std::string stderr_text;  // the collected first lines
  std::string wait_error;   // the system's error when waiting failed
};

// Where the program could not start: the start error wording of the engine ("Could not start Codex: {}").
struct CliStartWording {
  std::string_view format;
};

// Writes everything to a non-blocking pipe. A reader that went away gives an error ("INTERNAL" 500 with
// the system's text) rather than a signal that would end our process; give_up ends a wait for room early.
[[nodiscard]] Result<void> pipe_write_all(int fd, std::string_view input, const std::function<bool()>& give_up);

// Starts the command, writes the input to its standard input and closes it, then hands each line of its
// standard output (raw bytes, at most 4 MiB a line) to on_line until the output ends or the run is
// cancelled. `finished` says whether the lines read so far held the engine's closing event; from then on,
// or from the program's exit, the output is read for at most kCliFinishGrace more before the process
// group is killed. Fails with "CLI_START_FAILED" 500 (the wording's text) or "INTERNAL" 500 when the input
// cannot be written.
[[nodiscard]] Result<CliChildEnd> cli_child_run(const ProcessSpec& command, std::string_view input, const Cancel& cancel,
                                                CliStartWording wording,
                                                const std::function<void(std::string_view line)>& on_line,
                                                const std::function<bool()>& finished);

// How long a program that gave its closing event may go on before its group is ended: enough for it to
// write its session files and exit, short enough that the user does not wait on a program that hangs.
inline constexpr std::chrono::milliseconds kCliFinishGrace{3000};

// One run of a command-line engine's program: start it, hand it its input, read its output line by line
// while the run's cancellation is watched, and collect its standard error. Cancelling kills the program's
// whole process group at once and reaps it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/process.h"
#include "platform/result.h"

struct CliChildEnd {
  bool cancelled = false;
  std::optional<ProcessExit> exit;
  std::string stderr_text;  // the collected first lines
  std::string wait_error;   // the system's error when waiting failed
};

// Where the program could not start: the start error wording of the engine ("Could not start Codex: {}").
struct CliStartWording {
  std::string_view format;
};

// Starts the command, writes the input to its standard input and closes it, then hands each line of its
// standard output (raw bytes, at most 4 MiB a line) to on_line until the output ends or the run is
// cancelled. Fails with "CLI_START_FAILED" 500 (the wording's text) or "INTERNAL" 500 when the input
// cannot be written.
[[nodiscard]] Result<CliChildEnd> cli_child_run(const ProcessSpec& command, std::string_view input, const Cancel& cancel,
                                                CliStartWording wording,
                                                const std::function<void(std::string_view line)>& on_line);

// Background shell processes: commands started by the shell tool with background=true, kept in one
// process-wide registry until they end and their output has been read. Any run may read or stop any of
// them; they outlive the run that started them and are killed when the application exits.
//
// Each process has one task of its own that reads both output streams line by line (decoded lossily, so
// a bad byte never stops the reading), keeps the last 200,000 bytes, and records the exit. The shell is
// not reaped before its entry is stopped or pruned, so its process group stays addressable after the
// shell itself has ended (`cmd &`, `nohup cmd &`): stopping an entry, pruning it and the application's
// exit kill the whole group.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_args.h"

// Starts the command and answers its id ("bg" and 8 hexadecimal digits), or a failure text.
ToolText shell_background_start(std::string_view command, const std::optional<std::string>& workdir);
// The tool's answer to a start.
ToolText shell_background_started(ToolText started);
// The new output and status of one process; all=true shows the kept output from its start.
ToolText shell_output(std::string_view id, bool all);
// One line per process, sorted by id; always a success.
std::string shell_output_list();
ToolText shell_kill(std::string_view id);

// Stops every background process (the desktop host calls it at exit). Does not wait for them.
void background_processes_kill_all();

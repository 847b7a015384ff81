// Installing and signing in the Claude Code and Codex programs from inside the application: the installer
// or sign-in command runs as a child, every output line goes to the interface as a "cli-setup" event, the
// sign-in address gets an event of its own, a typed code reaches the sign-in's standard input, and a cancel
// or the time limit ends it. At most one setup per program runs at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "platform/json.h"

// "claude" or "codex", exactly; else "VALIDATION_ERROR" 400 "Unknown CLI".
[[nodiscard]] Result<std::string> cli_kind_parse(std::string_view name);
// The line without control characters and escape sequences, trailing white space removed.
std::string cli_line_clean(std::string_view line);
// The first "https://" address of a cleaned line, without trailing ".,;"; none when only the scheme is left.
std::optional<std::string> login_url_find(std::string_view line);
// The shell line that downloads an install script and runs it; a failed download fails the line.
std::string cli_install_line(std::string_view script_url, std::string_view shell);

// Runs the step ("install" or "login") to its end; null on success.
[[nodiscard]] Result<void> cli_setup(AppCore& core, std::string_view cli, std::string_view step);
// Types one line into a running sign-in.
[[nodiscard]] Result<void> cli_setup_input(std::string_view cli, std::string_view text);
// Tells the program's running setup to stop; false when none runs.
[[nodiscard]] Result<bool> cli_setup_cancel(std::string_view cli);

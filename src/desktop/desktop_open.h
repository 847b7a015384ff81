// Opening a file or folder with the desktop's default handler (xdg-open), fire and forget.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

// Starts the opener on the path and returns at once; a task reaps it. "OPEN_FAILED" 500 with the system's
// text when the opener cannot be started. `opener` is the program looked up on PATH.
[[nodiscard]] Result<void> desktop_open_path(const std::string& path, std::string_view opener = "xdg-open");

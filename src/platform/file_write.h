// Replacing a file's content so that a failure half-way never loses the old content: the new text goes to
// a temporary file beside it, which is then renamed over the old one in one step.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

[[nodiscard]] Result<void> file_write_replace(const std::filesystem::path& path, std::string_view content);

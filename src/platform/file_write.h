// Replacing a file's content so that a failure half-way never loses the old content: the new text goes to
// a temporary file beside it, which is then renamed over the old one in one step.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

// Who may read a newly made file: everyone the file-creation mask allows (0666 narrowed by it), or its
// owner alone (0600), for files that hold the user's private data.
enum class FileAccess { Default, OwnerOnly };

[[nodiscard]] Result<void> file_write_replace(const std::filesystem::path& path, std::string_view content,
                                              FileAccess access = FileAccess::Default);

// Input rules shared by the session and schedule commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

// Absent or blank: no folder. Otherwise the trimmed text must name an existing folder (symbolic links
// followed); else "VALIDATION_ERROR" 400 "That folder does not exist".
[[nodiscard]] Result<std::optional<std::string>> workdir_check(const std::optional<std::string>& workdir);
// Trimmed, 1 to 100 bytes and not starting with "-"; anything else is no model.
std::optional<std::string> model_rule(const std::optional<std::string>& model);
// "ask", "auto" and "acceptEdits" pass; anything else becomes the fallback.
std::string permission_mode_rule(std::string_view mode, std::string_view fallback);

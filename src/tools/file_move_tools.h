// The file tools that change the shape of the tree: move_path and delete_path.
#pragma once

#include <optional>
#include <string>

#include "tools/tool_args.h"

// Moves or renames. An existing destination is replaced only with `overwrite`, and only once the move has
// succeeded: a failed move leaves the old destination as it was.
ToolText move_path(const std::string& from, const std::string& to, bool overwrite);
// Refuses the root and the working folder itself; a non-empty folder only with `recursive`.
ToolText delete_path(const std::string& path, bool recursive, const std::optional<std::string>& workdir);

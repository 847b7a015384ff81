// The file tools that change the shape of the tree: move_path and delete_path.
//
// Both act on the entries that were judged (tools/path_hold.h): relative to the held folders, with no link
// followed on the way, and only while the entries are still the ones judged.
#pragma once

#include <optional>
#include <string>

#include "tools/path_hold.h"
#include "tools/tool_args.h"

// Moves or renames. An existing destination is replaced only with `overwrite`, and only once the move has
// succeeded: a failed move leaves the old destination as it was. Neither the working folder nor a folder
// that holds it is moved or replaced, however the paths reach it.
ToolText move_path(const JudgedPath& from, const JudgedPath& to, bool overwrite,
                   const std::optional<std::string>& workdir = std::nullopt);
// Refuses the root, the working folder and every folder that holds it, however the path reaches them;
// a non-empty folder only with `recursive`. A link is removed itself, never what it points to.
ToolText delete_path(const JudgedPath& path, bool recursive, const std::optional<std::string>& workdir);

// The same, judged at the moment of the call.
ToolText move_path(const std::string& from, const std::string& to, bool overwrite,
                   const std::optional<std::string>& workdir = std::nullopt);
ToolText delete_path(const std::string& path, bool recursive, const std::optional<std::string>& workdir);

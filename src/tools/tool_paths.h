// Path arguments of the file tools: resolved against the run's working folder, and judged inside or
// outside it for the approval rules.
//
// The path a tool works on is the lexically normalised one. Whether it lies outside the working folder is
// decided on the paths as the file system resolves them (symbolic links followed, also those whose target
// does not exist yet), so a link inside the folder that points elsewhere counts as outside.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

struct ResolvedPath {
  std::string path;
  bool outside = true;
  std::string resolved;  // `path` as the file system resolves it, on which `outside` was judged
};

enum class PathArg { Required, MayBeEmpty };
// Whether the tool acts on a final symbolic link itself (delete, the source of a move) or on its target.
enum class LinkUse { Target, Itself };

// Drops empty and "." components, applies ".." lexically (never above the root); no trailing slash.
std::string path_normalize(std::string_view path);
// Whether `path` equals `folder` or lies under it, component by component.
bool path_under(std::string_view path, std::string_view folder);
// The path with every symbolic link on it replaced by its target, a dangling one too, and the part that
// does not exist appended lexically. With LinkUse::Itself a final link is kept as it is.
std::string path_resolve_existing(std::string_view normalized, LinkUse link_use = LinkUse::Target);

std::expected<ResolvedPath, std::string> tool_path_arg(const std::optional<std::string>& workdir, const Json& input,
                                                       std::string_view key, PathArg kind,
                                                       LinkUse link_use = LinkUse::Target);

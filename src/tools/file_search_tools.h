// The read-only search tools: list_dir (one folder), glob (files by name pattern) and grep (lines by
// regular expression). Paths arrive judged (tools/path_hold.h): each reads the entry that was judged, and
// below it only what it reaches without following a link; each answers a success or a failure text.
// glob and grep do not enter the folder `keep_out`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "platform/cancel.h"
#include "tools/path_hold.h"
#include "tools/tool_args.h"

ToolText list_dir(const JudgedPath& path);
// The glob tool (named so as not to meet the C library's glob).
ToolText glob_files(const JudgedPath& path, std::string_view pattern, const Cancel* cancel = nullptr,
                    std::optional<EntryId> keep_out = std::nullopt);
// The grep tool; `glob` filters the searched files when it is not blank.
ToolText grep_files(const JudgedPath& path, std::string_view pattern, const std::optional<std::string>& glob,
                    bool case_insensitive, const Cancel* cancel = nullptr, std::optional<EntryId> keep_out = std::nullopt);

// The same, judged at the moment of the call.
ToolText list_dir(const std::string& path);
ToolText glob_files(const std::string& path, std::string_view pattern, const Cancel* cancel = nullptr);
ToolText grep_files(const std::string& path, std::string_view pattern, const std::optional<std::string>& glob,
                    bool case_insensitive, const Cancel* cancel = nullptr);

// Compiles a model's regular expression: "(?<name>" is read as "(?P<name>", and an expression whose
// compiled form needs more than 1 MiB is refused. The error is the engine's message.
std::expected<std::shared_ptr<const RE2>, std::string> regex_compile(std::string_view pattern, bool case_insensitive);
// The "(?<name>...)" form of named groups rewritten to "(?P<name>...)"; look-behind and escapes untouched.
std::string regex_named_groups_rewrite(std::string_view pattern);

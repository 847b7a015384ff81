// The outside command-line programs (Claude Code, Codex, stdio MCP servers): one way to find a program
// (PATH extended by the usual per-user install folders), one child command with a clean environment, and
// the small pieces the two engines share (failure classification, token variable names, quoting).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/text.h"

// PATH's folders, then the per-user tool folders under HOME and three system folders not yet listed, joined
// with ":"; empty when a folder holds ":". Built afresh at every call.
std::string cli_binary_search();
// A configured path that is not blank decides alone (trimmed, when it names a regular file); otherwise the
// first executable regular file of that name on the search path.
std::optional<std::filesystem::path> cli_binary_find(std::string_view name, const std::optional<std::string>& configured);
// A command for the program with our environment less the variables of an enclosing agent session, PATH
// set to the search path, and every standard stream piped. The process layer kills its group when the
// owner drops it before it ended.
ProcessSpec child_env_clean(const std::filesystem::path& program);
void cli_command_env_set(ProcessSpec& command, std::string_view name, std::string_view value);
// "CLI_AUTH" when the text speaks of signing in (any letter case), else "CLI_FAILED".
std::string cli_error_classify(std::string_view text);
// "KESTROVA_AGENT_MCP_{}_TOKEN" with the server name upper-cased and "-" turned into "_".
std::string mcp_token_env_name(std::string_view server_name);

// What the page in the window may call of the host's plugin commands. The table is fixed at build time:
// each granted command key ("plugin:NAME|COMMAND") is limited to the window "main" and to the
// application's own content; only the opener's open_url carries a scope (the opener URL scope).
// The application's own commands are not in this table and need no permission.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class PageContent { Local, Remote };

// One resolved entry: the command key and the one scope it may carry.
struct PermissionEntry {
  std::string_view key;
  std::string_view window;  // glob over window labels; here always "main"
  bool opener_scope = false;
};

// `*` matches any run of characters (also "/"); every other character stands for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The granted command keys, sorted.
std::span<const PermissionEntry> permission_table();

inline constexpr std::string_view kPluginPrefix = "plugin:";

// A plugin command key split into its plugin and command names; nullopt when it has no "plugin:" prefix
// or no "|".
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> plugin_command_parse(std::string_view key);

// Checks a plugin command call against the table. Nullopt when allowed; else the refusal text
// "Command {key} not allowed by ACL".
std::optional<std::string> acl_check(std::span<const PermissionEntry> table, std::string_view key,
                                     std::string_view window_label, PageContent content);
// The entry for an allowed key, or null.
const PermissionEntry* permission_find(std::span<const PermissionEntry> table, std::string_view key);

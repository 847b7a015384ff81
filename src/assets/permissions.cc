/*
 * Decides whether a plugin command may be called, using a fixed table of granted keys. A check
 * looks the key up by binary search, then requires local content and a window label that fits the
 * entry's pattern; whatever is not listed is refused. The wildcard matcher used for window labels
 * also serves the opener's address patterns, so a change to it affects both. The table needs no
 * lock, since it is constant.
 */
#include "assets/permissions.h"

#include <algorithm>

#include <fmt/format.h>

namespace {
// Without a star the pattern accepts exactly this label, so "main2" is refused.
constexpr std::string_view kMain = "main";

// Every granted key. The opener's open_url is the only one with a scope.
constexpr PermissionEntry kGranted[] = {
    {"plugin:app|bundle_type", kMain},
    {"plugin:app|framework_version", kMain},
    {"plugin:app|identifier", kMain},
    {"plugin:app|name", kMain},
    {"plugin:app|register_listener", kMain},
    {"plugin:app|remove_listener", kMain},
    {"plugin:app|supports_multiple_windows", kMain},
    {"plugin:app|version", kMain},
    {"plugin:dialog|open", kMain},
    {"plugin:dialog|save", kMain},
    {"plugin:event|emit", kMain},
    {"plugin:event|emit_to", kMain},
    {"plugin:event|listen", kMain},
    {"plugin:event|unlisten", kMain},
    {"plugin:image|from_bytes", kMain},
    {"plugin:image|from_path", kMain},
    {"plugin:image|new", kMain},
    {"plugin:image|rgba", kMain},
    {"plugin:image|size", kMain},
    {"plugin:menu|append", kMain},
    {"plugin:menu|create_default", kMain},
    {"plugin:menu|get", kMain},
    {"plugin:menu|insert", kMain},
    {"plugin:menu|is_checked", kMain},
    {"plugin:menu|is_enabled", kMain},
    {"plugin:menu|items", kMain},
    {"plugin:menu|new", kMain},
    {"plugin:menu|popup", kMain},
    {"plugin:menu|prepend", kMain},
    {"plugin:menu|remove", kMain},
    {"plugin:menu|remove_at", kMain},
    {"plugin:menu|set_accelerator", kMain},
    {"plugin:menu|set_as_app_menu", kMain},
    {"plugin:menu|set_as_help_menu_for_nsapp", kMain},
    {"plugin:menu|set_as_window_menu", kMain},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kMain},
    {"plugin:menu|set_checked", kMain},
    {"plugin:menu|set_enabled", kMain},
    {"plugin:menu|set_icon", kMain},
    {"plugin:menu|set_text", kMain},
    {"plugin:menu|text", kMain},
    {"plugin:notification|batch", kMain},
    {"plugin:notification|cancel", kMain},
    {"plugin:notification|check_permissions", kMain},
    {"plugin:notification|create_channel", kMain},
    {"plugin:notification|delete_channel", kMain},
    {"plugin:notification|get_active", kMain},
    {"plugin:notification|get_pending", kMain},
    {"plugin:notification|is_permission_granted", kMain},
    {"plugin:notification|list_channels", kMain},
    {"plugin:notification|notify", kMain},
    {"plugin:notification|permission_state", kMain},
    {"plugin:notification|register_action_types", kMain},
    {"plugin:notification|register_listener", kMain},
    {"plugin:notification|remove_active", kMain},
    {"plugin:notification|remove_listener", kMain},
    {"plugin:notification|request_permission", kMain},
    {"plugin:notification|show", kMain},
    {"plugin:opener|open_url", kMain, true},
    {"plugin:path|basename", kMain},
    {"plugin:path|dirname", kMain},
    {"plugin:path|extname", kMain},
    {"plugin:path|is_absolute", kMain},
    {"plugin:path|join", kMain},
    {"plugin:path|normalize", kMain},
    {"plugin:path|resolve", kMain},
    {"plugin:path|resolve_directory", kMain},
    {"plugin:resources|close", kMain},
    {"plugin:tray|get_by_id", kMain},
    {"plugin:tray|new", kMain},
    {"plugin:tray|remove_by_id", kMain},
    {"plugin:tray|set_icon", kMain},
    {"plugin:tray|set_icon_as_template", kMain},
    {"plugin:tray|set_icon_with_as_template", kMain},
    {"plugin:tray|set_menu", kMain},
    {"plugin:tray|set_show_menu_on_left_click", kMain},
    {"plugin:tray|set_temp_dir_path", kMain},
    {"plugin:tray|set_title", kMain},
    {"plugin:tray|set_tooltip", kMain},
    {"plugin:tray|set_visible", kMain},
    {"plugin:webview|get_all_webviews", kMain},
    {"plugin:webview|internal_toggle_devtools", kMain},
    {"plugin:webview|webview_position", kMain},
    {"plugin:webview|webview_size", kMain},
    {"plugin:window-state|filename", kMain},
    {"plugin:window-state|restore_state", kMain},
    {"plugin:window-state|save_window_state", kMain},
    {"plugin:window|activity_name", kMain},
    {"plugin:window|available_monitors", kMain},
    {"plugin:window|current_monitor", kMain},
    {"plugin:window|cursor_position", kMain},
    {"plugin:window|get_all_windows", kMain},
    {"plugin:window|inner_position", kMain},
    {"plugin:window|inner_size", kMain},
    {"plugin:window|internal_toggle_maximize", kMain},
    {"plugin:window|is_always_on_top", kMain},
    {"plugin:window|is_closable", kMain},
    {"plugin:window|is_decorated", kMain},
    {"plugin:window|is_enabled", kMain},
    {"plugin:window|is_focused", kMain},
    {"plugin:window|is_fullscreen", kMain},
    {"plugin:window|is_maximizable", kMain},
    {"plugin:window|is_maximized", kMain},
    {"plugin:window|is_minimizable", kMain},
    {"plugin:window|is_minimized", kMain},
    {"plugin:window|is_resizable", kMain},
    {"plugin:window|is_visible", kMain},
    {"plugin:window|monitor_from_point", kMain},
    {"plugin:window|outer_position", kMain},
    {"plugin:window|outer_size", kMain},
    {"plugin:window|primary_monitor", kMain},
    {"plugin:window|scale_factor", kMain},
    {"plugin:window|scene_identifier", kMain},
    {"plugin:window|start_dragging", kMain},
    {"plugin:window|theme", kMain},
    {"plugin:window|title", kMain},
};
// Only the number of rows is checked here, but their order matters too, because the lookup is a
// binary search. Rows go in byte order, where "-" (0x2D) comes before "|" (0x7C), so the
// "plugin:window-state|" rows stand before the "plugin:window|" rows.
static_assert(std::size(kGranted) == 116);
}  // namespace

// Both texts must match from end to end. With "a*b*c" and "aXbYbc", the first star takes "X", the
// second takes "Yb", and the final "c" meets the last character.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one back-track point: the classic linear wildcard algorithm.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing, and its position is kept for later retries. A later
      // star replaces an earlier one, which loses no match: anything the earlier star could still
      // take, the later one can take instead.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the pattern restarts just behind
      // it. With "*ab" and "aab", the "b" fails at the second "a", so the star takes the first "a"
      // and the rest then fits.
      p = star + 1;
      t = ++resume;
    } else {
      // A mismatch before any star cannot be repaired by trying again.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the match holds only if the pattern is too: "a*b" against "aXc"
  // still has its "b" left and fails. Trailing stars were skipped because they can stand for
  // nothing.
  return p == pattern.size();
}

// The span covers a static array, so it and pointers to its entries stay valid for the whole run.
std::span<const PermissionEntry> permission_table() { return kGranted; }

// Splits at the first "|", so a further one would remain in the command name. Either name may come
// out empty; only the prefix and the bar are required. Both views point into the caller's text and
// must not outlive it.
std::optional<PluginCommand> plugin_command_parse(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return std::nullopt;
  key.remove_prefix(kPluginPrefix.size());
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommand{key.substr(0, bar), key.substr(bar + 1)};
}

// The table passed in must be sorted by key in byte order. The match is exact and case-sensitive,
// and the result points into that table.
const PermissionEntry* permission_find(std::span<const PermissionEntry> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const PermissionEntry& e, std::string_view k) { return e.key < k; });
  // The search gives the first key not less than the wanted one, so equality still has to be
  // tested.
  return it != table.end() && it->key == key ? &*it : nullptr;
}

// The entry's opener_scope flag is not looked at here: a pass for open_url says nothing about the
// address, which opener_url_check judges separately.
std::optional<std::string> acl_check(std::span<const PermissionEntry> table, std::string_view key,
                                     std::string_view window_label, PageContent content) {
  const PermissionEntry* entry = permission_find(table, key);
  // The null test must come first, because the window pattern is read through the entry.
  if (entry && content == PageContent::Local && glob_match(entry->window, window_label)) return std::nullopt;
  // The text is the same whether the key, the content or the window caused the refusal.
  return fmt::format("Command {} not allowed by ACL", key);
}

// The groups of built-in tools that Settings can turn off.
#include "tools/tools.h"

namespace {
struct CategoryRow {
  std::string_view tool;
  std::string_view category;
};

constexpr CategoryRow kCategories[] = {
    {"read_file", "files"},      {"write_file", "files"},      {"edit_file", "files"},
    {"multi_edit", "files"},     {"list_dir", "files"},        {"glob", "files"},
    {"grep", "files"},           {"move_path", "files"},       {"delete_path", "files"},
    {"shell", "shell"},          {"shell_output", "shell"},    {"shell_kill", "shell"},
    {"web_fetch", "web"},        {"web_search", "web"},        {"browser_open", "browser"},
    {"browser_read", "browser"}, {"browser_click", "browser"}, {"browser_type", "browser"},
    {"browser_screenshot", "browser"}, {"browser_close", "browser"}, {"image_generate", "image"},
    {"text_to_speech", "speech"},
};
}  // namespace

std::optional<std::string_view> tool_category(std::string_view tool_name) {
  for (const CategoryRow& row : kCategories)
    if (row.tool == tool_name) return row.category;
  return std::nullopt;
}

bool tool_category_enabled(const std::vector<std::string>& disabled, std::string_view category) {
  for (const std::string& name : disabled)
    if (name == category) return false;
  return true;
}

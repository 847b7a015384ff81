#include "tools/tool_summary.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "tools/tool_args.h"

namespace {
constexpr std::size_t kSummaryChars = 160;

// The element a browser call acts on: by ref, selector or visible text.
std::string browser_target(const Json& input) {
  if (input.is_object()) {
    if (auto ref = input.find("ref"); ref != input.end()) return "#" + json_dump(*ref);
    if (auto sel = input.find("selector"); sel != input.end() && sel->is_string()) return sel->get<std::string>();
    if (auto text = input.find("text_match"); text != input.end() && text->is_string())
      return "\"" + text->get<std::string>() + "\"";
  }
  return {};
}

std::string summary_raw(std::string_view name, const Json& input) {
  auto arg = [&](std::string_view key) { return json_str_arg(input, key); };
  if (name == "read_file" || name == "write_file" || name == "edit_file" || name == "multi_edit" ||
      name == "list_dir" || name == "delete_path")
    return arg("path");
  if (name == "glob") return arg("pattern");
  if (name == "grep") return fmt::format("/{}/ {}", arg("pattern"), arg("path"));
  if (name == "move_path") return fmt::format("{} → {}", arg("from"), arg("to"));
  if (name == "shell") return arg("command") + (json_flag_arg(input, "background") ? " (background)" : "");
  if (name == "shell_output" || name == "shell_kill") return arg("id");
  if (name == "web_fetch" || name == "browser_open") return arg("url");
  if (name == "web_search" || name == "session_search") return arg("query");
  if (name == "browser_read") return arg("selector");
  if (name == "browser_click") return browser_target(input);
  if (name == "browser_type") return fmt::format("{}: {}", browser_target(input), arg("text"));
  if (name == "browser_screenshot" || name == "browser_close") return {};
  if (name == "image_generate") return arg("prompt");
  if (name == "text_to_speech") return arg("text");
  if (name == "memory") return fmt::format("{} {}", arg("action"), arg("content"));
  if (name == "skill_view" || name == "skill_save") return arg("name");
  if (name == "schedule_create") return fmt::format("{}: {}", arg("name"), arg("prompt"));
  if (name == "send_message") return fmt::format("{}: {}", arg("platform"), arg("text"));
  return json_dump(input);
}
}  // namespace

std::string summary_clip(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  if (char_count(line) <= kSummaryChars) return line;
  return truncate_chars(line, kSummaryChars) + "…";
}

std::string tool_call_summary(std::string_view tool_name, const Json& input) {
  return summary_clip(summary_raw(tool_name, input));
}

std::string tool_call_approval_summary(std::string_view tool_name, const Json& input) {
  return summary_clip(escape_controls(summary_raw(tool_name, input)));
}

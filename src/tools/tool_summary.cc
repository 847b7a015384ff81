/*
 * Builds the texts that describe a tool call. summary_raw picks and lays out the arguments that
 * matter for the tool; from there tool_call_summary clips to one line, tool_call_approval_summary
 * makes hidden characters visible before it clips, and tool_call_approval_detail leaves the text
 * uncut and adds the other arguments. summary_keys tells the detail which arguments summary_raw
 * has dealt with, so the two must be changed together: a key listed but not laid out would be
 * missing from the approval, and one laid out but not listed would appear twice.
 */
#include "tools/tool_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/text.h"
#include "tools/tool_args.h"

namespace {
// Counted in characters, not bytes; the "…" of a clipped text comes on top.
constexpr std::size_t kSummaryChars = 160;

// The element a browser call acts on: by ref, selector or visible text.
std::string browser_target(const Json& input) {
  if (input.is_object()) {
    // The ref is written as JSON, so the number 3 gives #3 and the text "3" gives #"3".
    if (auto ref = input.find("ref"); ref != input.end()) return str_cat({"#", json_dump(*ref)});
    if (auto sel = input.find("selector"); sel != input.end() && sel->is_string()) return sel->get<std::string>();
    if (auto text = input.find("text_match"); text != input.end() && text->is_string())
      return str_cat({"\"", text->get_ref<const std::string&>(), "\""});
  }
  return {};
}

// The argument keys whose text the summary shows, for the tools whose summary picks some; none means the
// summary is the whole input.
std::optional<std::vector<std::string_view>> summary_keys(std::string_view name) {
  using Keys = std::vector<std::string_view>;
  if (name == "read_file" || name == "write_file" || name == "edit_file" || name == "multi_edit" ||
      name == "list_dir" || name == "delete_path")
    return Keys{"path"};
  if (name == "glob") return Keys{"pattern"};
  if (name == "grep") return Keys{"pattern", "path"};
  if (name == "move_path") return Keys{"from", "to"};
  if (name == "shell") return Keys{"command", "background"};
  if (name == "shell_output" || name == "shell_kill") return Keys{"id"};
  if (name == "web_fetch" || name == "browser_open") return Keys{"url"};
  if (name == "web_search" || name == "session_search") return Keys{"query"};
  if (name == "browser_read") return Keys{"selector"};
  if (name == "browser_click") return Keys{"ref", "selector", "text_match"};
  if (name == "browser_type") return Keys{"ref", "selector", "text_match", "text"};
  // An empty list differs from nullopt: the summary shows nothing, so the detail must list
  // whatever arguments the call has.
  if (name == "browser_screenshot" || name == "browser_close") return Keys{};
  if (name == "image_generate") return Keys{"prompt"};
  if (name == "text_to_speech") return Keys{"text"};
  if (name == "memory") return Keys{"action", "content"};
  if (name == "skill_view" || name == "skill_save") return Keys{"name"};
  if (name == "schedule_create") return Keys{"name", "prompt"};
  if (name == "send_message") return Keys{"platform", "text"};
  // Tools not named above, such as those of MCP servers, are summarised as their whole input, and
  // no argument is left to add.
  return std::nullopt;
}

// Whether a code point shows as nothing, or as a blank that is not the ordinary one.
bool invisible(char32_t cp) {
  // Both ends belong to a range: 0x2000 to 0x200F takes in U+200B, and 0x2028 to 0x202F takes in
  // U+202E. The ordinary blank is not listed, since approval_visible handles its runs separately.
  auto in = [cp](char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; };
  return cp == 0x00A0 || cp == 0x00AD || cp == 0x034F || cp == 0x061C || in(0x115F, 0x1160) || cp == 0x1680 ||
         in(0x17B4, 0x17B5) || in(0x180B, 0x180F) || in(0x2000, 0x200F) || in(0x2028, 0x202F) ||
         in(0x205F, 0x206F) || cp == 0x3000 || cp == 0x3164 || in(0xFE00, 0xFE0F) || cp == 0xFEFF ||
         cp == 0xFFA0 || in(0xFFF0, 0xFFFB) || in(0x1BCA0, 0x1BCA3) || in(0x1D173, 0x1D17A) ||
         in(0xE0000, 0xE0FFF);
}

// Seven blanks in a row stay as they are; eight become "[8 spaces]".
constexpr std::size_t kBlankRun = 8;

// Returns the text neither clipped nor escaped, which is left to the callers. A missing argument
// leaves its place empty: grep with just the pattern "fn" gives "/fn/ ".
std::string summary_raw(std::string_view name, const Json& input) {
  auto arg = [&](std::string_view key) { return json_str_arg(input, key); };
  if (name == "read_file" || name == "write_file" || name == "edit_file" || name == "multi_edit" ||
      name == "list_dir" || name == "delete_path")
    return arg("path");
  if (name == "glob") return arg("pattern");
  if (name == "grep") return fmt::format("/{}/ {}", arg("pattern"), arg("path"));
  if (name == "move_path") return fmt::format("{} → {}", arg("from"), arg("to"));
  // The flag must be a JSON true; the text "true" adds no suffix.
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
  // Going byte by byte cannot damage a UTF-8 character, as the bytes of a longer one are 0x80 or
  // above. "\r\n" becomes two blanks.
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  if (char_count(line) <= kSummaryChars) return line;
  return truncate_chars(line, kSummaryChars) + "…";
}

std::string tool_call_summary(std::string_view tool_name, const Json& input) {
  return summary_clip(summary_raw(tool_name, input));
}

std::string approval_visible(std::string_view text) {
  // Controls go first: a tab or line break is by then written as visible text, and the loop has
  // just blanks and code points left to judge.
  const std::string escaped = escape_controls(text);
  std::string out;
  out.reserve(escaped.size());
  std::size_t i = 0;
  while (i < escaped.size()) {
    if (escaped[i] == ' ') {
      std::size_t end = escaped.find_first_not_of(' ', i);
      if (end == std::string::npos) end = escaped.size();
      if (end - i >= kBlankRun) out += fmt::format("[{} spaces]", end - i);
      else out.append(end - i, ' ');
      i = end;
      continue;
    }
    const std::size_t start = i;
    // utf8_next moves `i` past the character, so `start` is kept to copy its bytes unchanged.
    const char32_t cp = utf8_next(escaped, i);
    if (invisible(cp)) out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
    else out.append(escaped, start, i - start);
  }
  return out;
}

// Escaping comes before clipping, so the 160 characters are counted on what the reader sees, and a
// line break shows as "\n" instead of turning into a blank.
std::string tool_call_approval_summary(std::string_view tool_name, const Json& input) {
  return summary_clip(approval_visible(summary_raw(tool_name, input)));
}

std::string tool_call_approval_detail(std::string_view tool_name, const Json& input) {
  std::string detail = approval_visible(summary_raw(tool_name, input));
  const auto shown = summary_keys(tool_name);
  // With no key list the first line is already the whole input, and an input that is not an object
  // has no further arguments to name.
  if (!shown || !input.is_object()) return detail;
  for (const auto& [key, value] : input.items()) {
    if (std::find(shown->begin(), shown->end(), key) != shown->end()) continue;
    // The line break between arguments is added outside the escaped texts. One inside a key or
    // value is written as "\n", so it cannot start a line that looks like another argument.
    detail += fmt::format("\n{}: {}", approval_visible(key),
                          approval_visible(value.is_string() ? value.get_ref<const std::string&>() : json_dump(value)));
  }
  return detail;
}

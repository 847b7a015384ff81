/*
 * Decides which tool calls must ask the user first, and words the question. A returned text is
 * that question; no value means there is nothing to ask. The program's own data is checked first,
 * then the kind of tool with its place and the mode. A shell command is also searched for the mark
 * of a hidden secret and tested against one compiled set of patterns, whatever the mode.
 */
#include "tools/tool_approval.h"

#include <fmt/format.h>
#include <re2/set.h>

#include <memory>

#include "platform/text.h"
#include "storage/secret_store.h"
#include "tools/tool_approval_shell.h"
#include "tools/tool_args.h"

namespace {
// Commands that can destroy data or the system; any match asks in every mode.
constexpr const char* kDangerousPatterns[] = {
    R"((?i)\brm\s+(-[a-z]*r[a-z]*f|-[a-z]*f[a-z]*r)[a-z]*\s+(/|~|\*|\$HOME|/\*)(\s|$))",
    R"((?i)\brm\s+-[a-z]*r[a-z]*\s+/(\s|$))",
    R"((?i)remove-item\b.*-recurse.*\s([a-z]:\\?|\\|/|~)(\s|$))",
    R"((?i)\b(mkfs(\.\w+)?|fdisk|diskpart|format-volume)\b)",
    R"((?i)\bformat\s+[a-z]:)",
    R"((?i)\bdd\b.*\bof=/dev/)",
    R"((?i)>\s*/dev/(sd|nvme|hd))",
    R"((?i)\b(shutdown|reboot|halt|poweroff|stop-computer|restart-computer)\b)",
    R"(:\(\)\s*\{\s*:\|:&\s*\};:)",
    R"((?i)\b(curl|wget|iwr|invoke-webrequest|irm|invoke-restmethod)\b[^|]*\|\s*(sudo\s+)?(sh|bash|zsh|iex|invoke-expression|python)\b)",
    R"((?i)\bchmod\s+(-r\s+)?777\s+/)",
    R"((?i)\bgit\s+push\b.*(--force|-f)\b)",
    R"((?i)\bgit\s+reset\s+--hard\b)",
    R"((?i)\bgit\s+clean\s+-[a-z]*f)",
    R"((?i)\breg\s+delete\b)",
    R"((?i)\bsudo\b)",
    R"((?i)\bdrop\s+(database|table)\b)",
};

// The next spellings of the acts above that a pattern can still see in the text: more disk tools and
// devices, more interpreters behind a download, Remove-Item's short forms, reg.exe.
constexpr const char* kDangerousSpellings[] = {
    R"((?i)\b(remove-item|ri|rd|rmdir|del|erase)\b[^;&|\n]*\s-r[a-z]*\b[^;&|\n]*\s['"]?([a-z]:\\?|\\|/|~|\$home)['"]?(\s|$))",
    R"((?i)\b(rd|rmdir)\s+/s\b[^;&|\n]*\s['"]?[a-z]:\\?['"]?(\s|$))",
    R"((?i)\b(mke2fs|mkswap|mkdosfs|mkntfs|mkexfatfs|wipefs|sfdisk|cfdisk|sgdisk|gdisk|parted|blkdiscard)\b)",
    R"((?i)>\|?\s*/dev/(sd|nvme|hd|vd|xvd|mmcblk|disk/|mapper/|md[0-9]|dm-))",
    R"((?i)\b(curl|wget|iwr|invoke-webrequest|irm|invoke-restmethod)\b[^|]*\|\s*(sudo\s+)?(sh|bash|zsh|dash|ksh|fish|iex|invoke-expression|python[0-9.]*|perl|ruby|node|php|pwsh)\b)",
    R"((?i)\breg(\.exe)?\s+delete\b)",
    R"((?i)\b(doas|pkexec)\b)",
};

const RE2::Set& dangerous_command_set() {
  // Built on the first call and kept for the life of the process; C++ runs this initialisation
  // once even when several threads arrive together.
  static const std::unique_ptr<RE2::Set> set = [] {
    RE2::Options options;
    options.set_log_errors(false);
    // UNANCHORED finds a pattern anywhere in the text, so "cd /x && sudo ls" matches as well as
    // "sudo ls".
    auto built = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const char* pattern : kDangerousPatterns) built->Add(pattern, nullptr);
    for (const char* pattern : kDangerousSpellings) built->Add(pattern, nullptr);
    // RE2::Set needs Compile after the last Add and before the first Match.
    built->Compile();
    return built;
  }();
  return *set;
}

// The null pointer asks only whether some pattern matches, not which. "Sudo ls" matches the sudo
// pattern, which ignores case; "sudoers" does not, as no word boundary follows the "o".
bool dangerous_text(std::string_view text) { return dangerous_command_set().Match(text, nullptr); }

// Whether a command's text holds the mark that outputs show in place of a stored secret, in any letter
// case and through the shell's quotes and escapes ('[reda''cted]', \[redacted\]): a command that writes
// back what it was shown would put the mark where the secret stood.
bool command_writes_mark(std::string_view command) {
  // A copy for searching only. "[RED'ACTED'\] becomes [REDACTED] here and [redacted] once lowered,
  // so kRedactedMark has to be lower case itself.
  std::string plain;
  for (char c : command)
    if (c != '\'' && c != '"' && c != '\\') plain += c;
  return to_lower_ascii(plain).find(kRedactedMark) != std::string::npos;
}

bool any_of(std::string_view tool, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (tool == name) return true;
  return false;
}
}  // namespace

bool command_is_destructive(std::string_view command) {
  // The pattern check goes in as a function, so the pattern lists can stay private to this file.
  return shell_command_destructive(command, dangerous_text);
}

std::optional<std::string> tool_approval_text(std::string_view tool, std::string_view mode, bool outside,
                                              std::string_view summary, const Json& input, bool data_folder) {
  // A mode that is neither "ask" nor "auto" falls between the two: edits inside the folder go
  // ahead, while deletes and shell commands ask.
  bool ask = mode == "ask";
  bool auto_mode = mode == "auto";
  auto named = [&] { return fmt::format("{}: {}", tool, summary); };
  // Comes before the tool and mode checks, so the program's own data asks in every mode, "auto"
  // included.
  if (data_folder) {
    if (any_of(tool, {"glob", "grep", "list_dir", "read_file"}))
      return fmt::format("Read Corvane's own data (conversations, settings): {}", summary);
    if (tool == "delete_path")
      return fmt::format("Delete Corvane's own data (conversations, settings; cannot be undone): {}", summary);
    return fmt::format("Change Corvane's own data (conversations, settings): {}", summary);
  }
  if (any_of(tool, {"glob", "grep", "list_dir", "read_file"})) {
    if (outside) return fmt::format("Read outside the working folder: {}", summary);
    return std::nullopt;
  }
  if (any_of(tool, {"write_file", "edit_file", "multi_edit", "move_path"})) {
    if (outside) return fmt::format("Write outside the working folder: {}", summary);
    if (ask) return named();
    return std::nullopt;
  }
  if (tool == "delete_path") {
    // Tested before the mode, so "auto" drops the question only for deletes inside the folder.
    if (outside) return fmt::format("Delete outside the working folder (cannot be undone): {}", summary);
    if (auto_mode) return std::nullopt;
    return fmt::format("Delete (cannot be undone): {}", summary);
  }
  if (tool == "shell") {
    // Both command checks stand before the auto_mode return, so "auto" does not skip them. The
    // mark goes first: a command that holds it and is destructive too gets the text about the
    // secret.
    if (command_writes_mark(json_str_arg(input, "command")))
      return fmt::format("The command holds \"[redacted]\", which stands for a stored secret hidden from the agent; "
                         "written to a file it replaces the real value: {}", summary);
    if (command_is_destructive(json_str_arg(input, "command")))
      return fmt::format("Potentially destructive command: {}", summary);
    if (auto_mode) return std::nullopt;
    return fmt::format("Run: {}", summary);
  }
  if (tool == "image_generate") {
    if (ask) return fmt::format("Generate an image (uses credits or your API key): {}", summary);
    return std::nullopt;
  }
  // Schedules ask in every mode but "auto", unlike images and mcp__ tools, which ask only in
  // "ask".
  if (tool == "schedule_create" || tool == "schedule_delete") {
    if (auto_mode) return std::nullopt;
    return named();
  }
  if (tool.starts_with("mcp__")) {
    if (ask) return named();
    return std::nullopt;
  }
  return std::nullopt;
}

// Each text tells the agent what to do instead of trying again: explain itself to the user, or
// skip and report when nobody is there to answer.
std::string approval_refusal_text(bool interactive) {
  if (interactive) return "The user denied this action. Do not retry it; explain what you needed instead.";
  return "This action needs approval, and this run is unattended. Skip it and report what you would have done.";
}

/*
 * Compiles an ignore file into one RE2 set: each accepted line adds an expression to the set and a
 * rule to a vector under the same index. Matching collects the hits and lets the highest index
 * that applies decide, so later lines override earlier ones. The global excludes file is looked up
 * through the git configuration and then takes the same load and parse path.
 */
#include "tools/ignore_rules.h"

#include <cstdlib>
#include <filesystem>

#include "platform/text.h"
#include "tools/file_edit_tools.h"
#include "tools/glob_pattern.h"

namespace {
// Trailing blanks end a pattern unless the last of them is quoted with "\".
std::string_view trim_unquoted_trailing_spaces(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    // Of "a\" followed by two blanks only the last blank goes; the one right after the backslash
    // stays.
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

// One line of an ignore file as a rule and its RE2 text; false for blank lines and comments.
bool rule_parse(std::string_view line, IgnoreRule& rule, std::string& regex) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_unquoted_trailing_spaces(line);
  if (line.empty() || line.front() == '#') return false;
  rule = IgnoreRule{};
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
    // Only the backslash goes, so the "!" or "#" after it is matched literally.
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    // The trailing slash goes before the search for an anchoring one, so "build/" still matches at
    // any depth. A line of slashes alone ends up empty and is no rule.
    rule.dir_only = true;
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  }
  if (line.empty()) return false;
  // A slash before the end anchors the rule to the file's folder; otherwise it matches at any depth.
  bool anchored = line.find('/') != std::string_view::npos;
  // Removed only after `anchored` is set: "/a" becomes "a" but stays tied to the folder, as
  // relative paths have no leading slash.
  if (line.front() == '/') line.remove_prefix(1);
  auto translated = glob_to_regex(line, GlobFlavor::Ignore);
  if (!translated) return false;
  regex = anchored || line.starts_with("**/") ? *translated : "(?:.*/)?" + *translated;
  return true;
}
}  // namespace

std::shared_ptr<const IgnoreFile> ignore_file_parse(std::string_view text) {
  auto file = std::make_shared<IgnoreFile>();
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  // A rule has to match the whole relative path: "build" matches "build" and "x/build" but not
  // "build/x".
  auto set = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
  text_lines_each(text, [&](std::string_view line) {
    IgnoreRule rule;
    std::string regex;
    if (!rule_parse(line, rule, regex)) return;
    // The rule is stored only after Add succeeds. A rule pushed for a refused expression would
    // shift the indexes that ignore_file_match uses to get from a hit to its rule.
    if (set->Add(regex, nullptr) < 0) return;
    file->rules.push_back(rule);
  });
  if (file->rules.empty() || !set->Compile()) return nullptr;
  file->set = std::move(set);
  return file;
}

std::shared_ptr<const IgnoreFile> ignore_file_load(const std::string& path) {
  auto bytes = file_read_bytes(path);
  if (!bytes) return nullptr;
  return ignore_file_parse(*bytes);
}

IgnoreVerdict ignore_file_match(const IgnoreFile& file, std::string_view relative_path, bool is_dir) {
  if (!file.set) return IgnoreVerdict::None;
  std::vector<int> hits;
  if (!file.set->Match(relative_path, &hits)) return IgnoreVerdict::None;
  int last = -1;
  // A folder-only rule is passed over for a file, so an earlier rule can still decide. With
  // "*.log" then "!keep.log", the path "keep.log" hits 0 and 1, and 1 gives Keep.
  for (int hit : hits)
    if (hit > last && (is_dir || !file.rules[static_cast<std::size_t>(hit)].dir_only)) last = hit;
  if (last < 0) return IgnoreVerdict::None;
  return file.rules[static_cast<std::size_t>(last)].negated ? IgnoreVerdict::Keep : IgnoreVerdict::Ignore;
}

namespace {
std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// core.excludesFile from one git configuration file, when it names one.
std::optional<std::string> config_excludes_file(const std::string& config_path) {
  auto text = file_read_bytes(config_path);
  if (!text) return std::nullopt;
  bool in_core = false;
  std::optional<std::string> found;
  text_lines_each(*text, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.starts_with('[')) {
      in_core = to_lower_ascii(line).starts_with("[core]");
      return;
    }
    if (!in_core) return;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    if (to_lower_ascii(trim(line.substr(0, eq))) != "excludesfile") return;
    std::string value(trim(line.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("~/")) value = home_dir() + value.substr(1);
    // Overwritten by each further entry, so the last one in the file wins.
    found = value;
  });
  return found;
}
}  // namespace

std::shared_ptr<const IgnoreFile> git_global_excludes() {
  // The static keeps the first result, even a null one; later changes to the environment or the
  // files are not seen.
  static const std::shared_ptr<const IgnoreFile> file = [] {
    std::string home = home_dir();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string config_home = xdg && *xdg ? std::string(xdg) : home + "/.config";
    std::optional<std::string> path = config_excludes_file(home + "/.gitconfig");
    if (!path) path = config_excludes_file(config_home + "/git/config");
    if (!path) path = config_home + "/git/ignore";
    return ignore_file_load(*path);
  }();
  return file;
}

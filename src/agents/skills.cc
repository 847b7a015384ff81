#include "agents/skills.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "agents/agent_docs.h"
#include "platform/file_write.h"
#include "platform/text.h"

namespace {
constexpr std::size_t kDescriptionMaxChars = 1024;

std::string_view strip_quotes(std::string_view value, char quote) {
  while (!value.empty() && value.front() == quote) value.remove_prefix(1);
  while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  return value;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::filesystem::path skills_dir(const std::filesystem::path& base) { return base / ".claude" / "skills"; }

bool skill_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string text_one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::optional<std::string> skill_front_matter_parse(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines(text);
  if (lines.empty() || trim(lines.front()) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (trim(line) == "---") return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "description") continue;
    return std::string(strip_quotes(strip_quotes(trim(line.substr(colon + 1)), '"'), '\''));
  }
  return std::nullopt;
}

std::optional<SkillEntry> skill_entry_read(const std::filesystem::path& entry) {
  const std::string name = utf8_lossy(entry.filename().string());
  if (!skill_name_valid(name)) return std::nullopt;
  const std::filesystem::path file = entry / "SKILL.md";
  const std::optional<std::string> text = file_read_utf8(file);
  if (!text) return std::nullopt;
  return SkillEntry{name, skill_front_matter_parse(*text).value_or(""), system_time_ms(file)};
}

std::vector<SkillEntry> skills_scan(const std::filesystem::path& base) {
  std::vector<SkillEntry> out;
  for (const std::filesystem::path& entry : dir_entry_paths(skills_dir(base)))
    if (auto skill = skill_entry_read(entry)) out.push_back(std::move(*skill));
  std::ranges::stable_sort(out, {}, &SkillEntry::name);
  return out;
}

Result<SkillEntry> skill_write(const std::filesystem::path& base, std::string_view name, std::string_view description,
                               std::string_view body) {
  if (!skill_name_valid(name))
    return fail("VALIDATION_ERROR", "Skill names use lowercase letters, digits and hyphens (max 64)", 400);
  const std::string one_line = text_one_line(trim(description));
  if (one_line.empty() || char_count(one_line) > kDescriptionMaxChars)
    return fail("VALIDATION_ERROR", "A skill needs a one-line description (max 1024 characters)", 400);
  const std::string_view trimmed = trim(body);
  const std::string content = trimmed.starts_with("---")
                                  ? std::string(trimmed)
                                  : fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", name, one_line, trimmed);
  if (content.size() > kSkillMaxBytes) return fail("VALIDATION_ERROR", "Skill is too large (max 64 KB)", 400);
  const std::filesystem::path folder = skills_dir(base) / std::string(name);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail_internal(ec.message());
  TRY(file_write_replace(folder / "SKILL.md", content));
  return SkillEntry{std::string(name), one_line, system_time_ms(folder / "SKILL.md")};
}

Result<std::string> skill_read(const std::filesystem::path& base, std::string_view name) {
  if (!skill_name_valid(name)) return fail("VALIDATION_ERROR", "Invalid skill name", 400);
  std::optional<std::string> text = file_read_utf8(skills_dir(base) / std::string(name) / "SKILL.md");
  if (!text) return fail("NOT_FOUND", fmt::format("No skill named {}", name), 404);
  return std::move(*text);
}

OrderedJson skill_entry_json(const SkillEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["name"] = entry.name;
  out["description"] = entry.description;
  out["updatedAt"] = entry.updated_at;
  return out;
}

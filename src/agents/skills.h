// The skills folder: one sub-folder per skill, named after it, holding SKILL.md (a "---" header with name
// and description, then free text). No index and no cache: every listing reads every file again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

struct SkillEntry {
  std::string name;
  std::string description;
  std::int64_t updated_at = 0;  // SKILL.md's modification time in ms; 0 when unknown
  bool operator==(const SkillEntry&) const = default;
};

inline constexpr std::size_t kSkillMaxBytes = 65536;

// {base}/.claude/skills
std::filesystem::path skills_dir(const std::filesystem::path& base);
// 1 to 64 of a-z, 0-9 and "-", neither first nor last "-".
bool skill_name_valid(std::string_view name);
// Every carriage return and line feed becomes one blank.
std::string text_one_line(std::string_view text);
// The "description:" value of the front matter; none without front matter or description line.
std::optional<std::string> skill_front_matter_parse(std::string_view text);
// One entry of the skills folder as a skill; none when the name breaks the rule or SKILL.md is unreadable.
std::optional<SkillEntry> skill_entry_read(const std::filesystem::path& entry);
// Every usable skill, sorted by name byte by byte; empty when the folder cannot be read.
std::vector<SkillEntry> skills_scan(const std::filesystem::path& base);
// Writes SKILL.md (the header template unless the trimmed body brings its own "---" header).
[[nodiscard]] Result<SkillEntry> skill_write(const std::filesystem::path& base, std::string_view name,
                                             std::string_view description, std::string_view body);
// The whole SKILL.md text: "Invalid skill name" 400, "No skill named {}" 404.
[[nodiscard]] Result<std::string> skill_read(const std::filesystem::path& base, std::string_view name);

// {"name", "description", "updatedAt"}
OrderedJson skill_entry_json(const SkillEntry& entry);

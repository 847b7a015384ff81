// Commands that list, read, write and delete the skills in the workspace's skills folder.
#include <system_error>

#include "agents/skills.h"
#include "desktop/commands.h"

Outcome cmd_skills_list(const Args& args) {
  AppCoreRef core = TRY(args.core());
  OrderedJson list = OrderedJson::array();
  for (const SkillEntry& skill : skills_scan(core->workspace_dir)) list.push_back(skill_entry_json(skill));
  return list;
}

Outcome cmd_skill_get(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string name = TRY(args.required<std::string>("name"));
  auto text = skill_read(core->workspace_dir, name);
  if (!text) return error_outcome(std::move(text).error());
  return OrderedJson(std::move(*text));
}

Outcome cmd_skill_save(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string name = TRY(args.required<std::string>("name"));
  const std::string description = TRY(args.required<std::string>("description"));
  const std::string body = TRY(args.required<std::string>("body"));
  // The name is not checked here: skill_write refuses a bad one, and its error is passed on.
  auto saved = skill_write(core->workspace_dir, name, description, body);
  if (!saved) return error_outcome(std::move(saved).error());
  // Built from the entry that was written, not from the arguments, so the interface sees the
  // description as stored, for example with a line break turned into a space.
  return skill_entry_json(*saved);
}

Outcome cmd_skill_delete(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string name = TRY(args.required<std::string>("name"));
  // Must come before the path is built: a name such as ".." would otherwise make remove_all work
  // outside the skills folder.
  if (!skill_name_valid(name)) return command_fail("VALIDATION_ERROR", "Invalid skill name", 400);
  const std::filesystem::path folder = skills_dir(core->workspace_dir) / name;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return OrderedJson(nullptr);
  std::filesystem::remove_all(folder, ec);
  if (ec) return command_fail("INTERNAL", ec.message(), 500);
  return OrderedJson(nullptr);
}

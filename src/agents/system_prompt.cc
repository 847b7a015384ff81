#include "agents/system_prompt.h"

#include <fmt/format.h>

#include "agents/skills.h"
#include "platform/text.h"

namespace {
constexpr std::size_t kMemoryChars = 2200;
constexpr std::size_t kSkillsListed = 100;

constexpr std::string_view kWorkingRules =
    "## Working rules\n"
    "- You run on the user's computer with real file and shell access. Read before you edit, and keep edits "
    "minimal.\n"
    "- Paths are relative to the working folder unless absolute.\n"
    "- Some tools need the user's approval; if one is denied, do not retry it, explain what you needed instead.\n"
    "- Use memory to keep durable facts (preferences, project conventions). Use session_search to recall earlier "
    "conversations.\n"
    "- After a complex task you are likely to repeat, save the procedure with skill_save.\n"
    "- web_search finds pages and web_fetch reads one; use the browser_* tools for pages that need JavaScript, "
    "clicks or forms.\n"
    "- For long-running commands (dev servers, watchers) use shell with background=true, then shell_output and "
    "shell_kill.\n"
    "- image_generate and text_to_speech save files that the chat shows; mention the saved path in your answer.\n"
    "\n";

constexpr std::string_view kLocalToolsSection =
    "## Corvane tools\n"
    "The `agent` MCP server gives you memory, skills, session search, schedules and messaging (Telegram/Discord). "
    "Use memory for durable facts about the user, and save repeatable procedures as skills. It also has "
    "web_search, browser_* tools that drive a real Chrome or Edge (open, read, click, type, screenshot), "
    "image_generate and text_to_speech (saved files are shown in the user's chat) and background processes "
    "(shell with background=true, shell_output, shell_kill). Prefer your own built-in tools for ordinary file "
    "edits and commands.\n"
    "\n";

constexpr std::string_view kKestrovaSection =
    "## Kestrova services\n"
    "The `kestrova` tools reach the user's Kestrova account (docs, storage, forms, slides, calendar, Tessal "
    "image/video and more). Each call spends the user's Kestrova credits, so use them only when they help.\n"
    "\n";

void memory_section(std::string& out, std::string_view heading, const std::vector<MemoryRecord>& group) {
  if (group.empty()) return;
  out += heading;
  out += '\n';
  out += prompt_list_lines(group);
  out += '\n';
}
}  // namespace

std::string prompt_list_lines(const std::vector<MemoryRecord>& memories) {
  std::string out;
  std::size_t chars = 0;
  for (const MemoryRecord& m : memories) {
    std::string content = m.content;
    for (char& c : content)
      if (c == '\n') c = ' ';
    const std::string line = fmt::format("- [{}] {}\n", m.id, content);
    const std::size_t line_chars = char_count(line);
    if (chars + line_chars > kMemoryChars) break;
    out += line;
    chars += line_chars;
  }
  return out;
}

std::string system_prompt_build(const SystemPromptInput& input) {
  std::string out(trim(input.base_text));
  out += "\n\n";
  out += input.kind == EngineKind::Native ? kWorkingRules : kLocalToolsSection;
  if (input.kestrova_tools) out += kKestrovaSection;

  std::vector<MemoryRecord> about_user, memory;
  for (const MemoryRecord& m : input.memories) {
    if (m.target == "user") about_user.push_back(m);
    if (m.target == "memory") memory.push_back(m);
  }
  memory_section(out, "## About the user", about_user);
  memory_section(out, "## Memory", memory);

  const std::vector<SkillEntry> skills = skills_scan(input.skills_base);
  if (!skills.empty()) {
    out += "## Skills\nLoad a skill with skill_view before doing a task it covers.\n";
    for (std::size_t i = 0; i < skills.size() && i < kSkillsListed; ++i)
      out += fmt::format("- {}: {}\n", skills[i].name, skills[i].description);
    out += '\n';
  }

  out += "## Environment\n";
  out += fmt::format("- OS: {}\n", input.os_name);
  if (input.workdir) {
    out += fmt::format("- Working folder: {}\n", *input.workdir);
  } else {
    out += "- No working folder is open; ask before touching files.\n";
  }
  return out;
}

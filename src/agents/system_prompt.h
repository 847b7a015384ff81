// The system prompt of one engine run: the agent's role text, the engine kind's working rules, the
// maker's hosted tools when reachable, the memories, the skills and the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/agents_store.h"

enum class EngineKind { Native, CommandLine };

struct SystemPromptInput {
  std::optional<std::string> workdir;
  std::string base_text;                 // the agent's role text
  std::vector<MemoryRecord> memories;    // newest first
  std::filesystem::path skills_base;     // the workspace folder; the skills are listed from it
  std::string os_name = "Linux";
  EngineKind kind = EngineKind::Native;
  bool kestrova_tools = false;
};

// "- [{id}] {content}\n" per memory, line feeds in the content turned into blanks, stopping before the
// first line that would take the text past 2200 characters.
std::string prompt_list_lines(const std::vector<MemoryRecord>& memories);

std::string system_prompt_build(const SystemPromptInput& input);

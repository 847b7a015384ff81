// Agents as the rest of the program uses them: the save rule shared by the agent commands and the
// setup step, the lookup of a session's agent, and each agent's folders under the workspace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/agents_store.h"

inline constexpr std::size_t kMaxAgents = 50;
inline constexpr const char* kAgentPalette[] = {"indigo", "teal", "rose", "amber", "violet", "sky", "emerald", "slate"};

// What the interface (or the setup step) sends to create or change an agent.
struct AgentInput {
  std::string name;
  std::string description;
  std::string instructions;
  std::optional<std::string> color;
  std::vector<std::string> priority;
  std::optional<std::string> permission_mode;
  std::optional<std::string> workdir;
};

// Validates and writes an agent: a new one without id, else the existing one with that id. Creates its
// folders; the first agent ever also takes over every session and schedule without a valid agent.
[[nodiscard]] Result<Agent> agent_upsert(Db& db, const std::filesystem::path& workspace_dir,
                                         const std::optional<std::string>& id, const AgentInput& input);

// The agent with that id when given and found, else the first agent in the agents' order;
// "NO_AGENT" 409 when there is none.
[[nodiscard]] Result<Agent> agent_resolve(Db& db, const std::optional<std::string>& id);

std::filesystem::path agent_dir(const std::filesystem::path& workspace_dir, std::string_view agent_id);
std::filesystem::path agent_knowledge_dir(const std::filesystem::path& workspace_dir, std::string_view agent_id);
std::filesystem::path agent_files_dir(const std::filesystem::path& workspace_dir, std::string_view agent_id);
// Creates both document folders with their parents; failures are ignored.
void agent_dirs_ensure(const std::filesystem::path& workspace_dir, std::string_view agent_id);

// What the turn runner prepares for each agent before its engines run: the role text (the soul prompt,
// who the agent is, the user's instructions, the other agents, the reference documents and where to save
// documents), the working folder and the agent's RunContext.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runs/run_context.h"
#include "storage/agents_store.h"
#include "storage/app_config.h"
#include "storage/sessions_store.h"

inline constexpr std::size_t kDocsBudgetChars = 30000;
inline constexpr std::size_t kDocChars = 12000;

// The role text; folders or documents that cannot be read are left out.
std::string role_prompt_build(const std::filesystem::path& workspace_dir, const AppConfig& settings,
                              const Agent& agent, const std::vector<Agent>& other_agents);

struct AgentWorkdir {
  std::string chosen;  // the folder named for the run, before any check
  RunContext ctx;      // the agent's context: its permission mode and the confirmed folder
};

// Chooses the session's, else the agent's, else the agent's files folder; creates the files folder; the
// context's workdir is the chosen folder trimmed when it names an existing folder.
AgentWorkdir workdir_resolve(const std::filesystem::path& workspace_dir, const Session& session, const Agent& agent,
                             const RunContext& base);

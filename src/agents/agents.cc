#include "agents/agents.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/text.h"
#include "storage/config_rules.h"
#include "storage/schema.h"

namespace {
constexpr std::size_t kMaxEngines = 12;

bool is_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Known engine ids in order, each once, at most twelve.
std::vector<std::string> engines_kept(const std::vector<std::string>& priority) {
  std::vector<std::string> kept;
  for (const std::string& id : priority) {
    if (!engine_id_known(id) || std::ranges::find(kept, id) != kept.end()) continue;
    kept.push_back(id);
  }
  if (kept.size() > kMaxEngines) kept.resize(kMaxEngines);
  return kept;
}
}  // namespace

Result<Agent> agent_upsert(Db& db, const std::filesystem::path& workspace_dir, const std::optional<std::string>& id,
                           const AgentInput& input) {
  const std::vector<Agent> agents = TRY(db_agents_list(db));
  const Agent* existing = nullptr;
  if (id) {
    auto it = std::ranges::find(agents, *id, &Agent::id);
    if (it == agents.end()) return fail("NOT_FOUND", "Agent not found", 404);
    existing = &*it;
  } else if (agents.size() >= kMaxAgents) {
    return fail("VALIDATION_ERROR", fmt::format("Up to {} agents", kMaxAgents), 400);
  }
  std::int64_t next_sort = 0;
  for (const Agent& a : agents) next_sort = std::max(next_sort, a.sort + 1);

  const std::string name(trim(input.name));
  const std::size_t name_chars = char_count(name);
  if (name_chars < 1 || name_chars > 40) return fail("VALIDATION_ERROR", "Name must be 1 to 40 characters", 400);
  if (char_count(input.description) > 300 || char_count(input.instructions) > 20000)
    return fail("VALIDATION_ERROR", "Description or instructions are too long", 400);
  std::vector<std::string> priority = engines_kept(input.priority);
  if (priority.empty()) return fail("VALIDATION_ERROR", "Add at least one engine", 400);

  std::string color = kAgentPalette[next_sort % 8];
  if (input.color && std::ranges::find(kAgentPalette, *input.color) != std::end(kAgentPalette)) color = *input.color;

  std::string mode = existing ? existing->permission_mode : "acceptEdits";
  if (input.permission_mode && permission_mode_known(*input.permission_mode)) mode = *input.permission_mode;

  std::optional<std::string> workdir;
  if (input.workdir) {
    std::string folder(trim(*input.workdir));
    if (!folder.empty()) {
      if (!is_directory(folder)) return fail("VALIDATION_ERROR", "That folder does not exist", 400);
      workdir = std::move(folder);
    }
  }

  const std::int64_t now = now_ms();
  Agent agent{
      .id = existing ? existing->id : uuid_v4(),
      .name = name,
      .description = std::string(trim(input.description)),
      .instructions = std::string(trim(input.instructions)),
      .color = color,
      .priority = std::move(priority),
      .permission_mode = mode,
      .workdir = std::move(workdir),
      .sort = existing ? existing->sort : next_sort,
      .created_at = existing ? existing->created_at : now,
      .updated_at = now,
  };
  TRY(db_agent_upsert(db, agent));
  agent_dirs_ensure(workspace_dir, agent.id);
  if (agents.empty()) TRY(db_agent_orphans_reassign(db, agent.id));
  return agent;
}

Result<Agent> agent_resolve(Db& db, const std::optional<std::string>& id) {
  if (id) {
    if (auto found = db_agent_get(db, *id); found && *found) return std::move(**found);
  }
  std::vector<Agent> agents = TRY(db_agents_list(db));
  if (agents.empty()) return fail("NO_AGENT", "Create an agent first", 409);
  return std::move(agents.front());
}

std::filesystem::path agent_dir(const std::filesystem::path& workspace_dir, std::string_view agent_id) {
  return workspace_dir / "agents" / std::string(agent_id);
}

std::filesystem::path agent_knowledge_dir(const std::filesystem::path& workspace_dir, std::string_view agent_id) {
  return agent_dir(workspace_dir, agent_id) / "knowledge";
}

std::filesystem::path agent_files_dir(const std::filesystem::path& workspace_dir, std::string_view agent_id) {
  return agent_dir(workspace_dir, agent_id) / "files";
}

void agent_dirs_ensure(const std::filesystem::path& workspace_dir, std::string_view agent_id) {
  std::error_code ec;
  std::filesystem::create_directories(agent_knowledge_dir(workspace_dir, agent_id), ec);
  std::filesystem::create_directories(agent_files_dir(workspace_dir, agent_id), ec);
}

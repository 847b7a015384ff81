// The pull back: the newest export of the cloud instance merged into the local stores, section by
// section, each record written at once. Memories, agents and sessions already here are kept; skills come
// back when the bundle's copy is newer; schedules, allowed users and chats take the bundle's copy. The
// settings and the secrets of the export are not applied.
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "agents/agents.h"
#include "agents/skills.h"
#include "cloud/cloud.h"
#include "platform/random.h"
#include "platform/text.h"
#include "storage/schema.h"

namespace {
bool knowledge_name_allowed(std::string_view name) {
  return !name.empty() && !name.starts_with('.') && name.find_first_of("/\\:") == std::string_view::npos;
}

Result<void> memories_merge(AppCore& core, const std::vector<MemoryEntry>& entries, PullBackResult& out) {
  const std::vector<MemoryRecord> local = TRY(db_memories_list(*core.db));
  for (const MemoryEntry& entry : entries) {
    if (entry.target != "user" && entry.target != "memory") continue;
    if (trim(entry.content).empty()) continue;
    const bool known = std::ranges::any_of(
        local, [&](const MemoryRecord& m) { return m.target == entry.target && m.content == entry.content; });
    if (known) continue;
    TRY(db_memory_insert(*core.db, entry.target, entry.content));
    ++out.memories_added;
  }
  return {};
}

Result<void> skills_merge(AppCore& core, const std::vector<SkillBundleEntry>& entries, PullBackResult& out) {
  std::map<std::string, std::int64_t> local;
  for (const SkillEntry& skill : skills_scan(core.workspace_dir)) local[skill.name] = skill.updated_at;
  for (const SkillBundleEntry& entry : entries) {
    if (!skill_name_valid(entry.name)) continue;
    if (auto it = local.find(entry.name); it != local.end() && it->second >= entry.updated_at) continue;
    const std::string description = skill_front_matter_parse(entry.text).value_or(entry.name);
    TRY(skill_write(core.workspace_dir, entry.name, description, entry.text));
    ++out.skills_written;
  }
  return {};
}

Result<void> knowledge_write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  if (stream) stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (stream) stream.close();
  if (!stream) return fail_internal(fmt::format("Could not write {}: {}", file.filename().string(), std::strerror(errno)));
  return {};
}

Result<void> agents_merge(AppCore& core, const std::vector<AgentEntry>& entries, PullBackResult& out) {
  for (const AgentEntry& entry : entries) {
    if (TRY(db_agent_get(*core.db, entry.agent.id))) continue;
    TRY(db_agent_upsert(*core.db, entry.agent));
    agent_dirs_ensure(core.workspace_dir, entry.agent.id);
    const std::filesystem::path folder = agent_knowledge_dir(core.workspace_dir, entry.agent.id);
    for (const auto& [name, text] : entry.knowledge)
      if (knowledge_name_allowed(name)) TRY(knowledge_write(folder / name, text));
    ++out.agents;
  }
  return {};
}

Result<void> sessions_merge(AppCore& core, const std::vector<SessionEntry>& entries, PullBackResult& out) {
  for (const SessionEntry& entry : entries) {
    if (TRY(db_session_get(*core.db, entry.session.id))) continue;
    // A session arrives whole or not at all, in one transaction: one write to the disk for the session and
    // all its messages instead of one per message.
    auto conn = TRY(db_lock(*core.db));
    DbTransaction transaction = TRY(DbTransaction::begin(conn));
    TRY(db_session_insert(conn, entry.session));
    for (const MessageEntry& message : entry.messages) {
      auto stmt = TRY(Stmt::prepare(
          conn, "INSERT INTO messages(session_id, role, content, payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
      stmt.bind(1, entry.session.id).bind(2, message.role).bind(3, message.content);
      if (message.payload) {
        stmt.bind(4, json_dump(*message.payload));
      } else {
        stmt.bind(4, std::nullopt);
      }
      stmt.bind(5, message.created_at);
      TRY(stmt.run());
    }
    TRY(transaction.commit());
    ++out.sessions;
  }
  return {};
}
}  // namespace

OrderedJson pull_back_result_json(const PullBackResult& r) {
  OrderedJson j = OrderedJson::object();
  j["config"] = false;
  j["memoriesAdded"] = r.memories_added;
  j["skillsWritten"] = r.skills_written;
  j["schedules"] = r.schedules;
  j["allowedUsers"] = r.allowed_users;
  j["secrets"] = 0;
  j["sessions"] = r.sessions;
  j["agents"] = r.agents;
  return j;
}

Result<PullBackResult> bundle_apply(AppCore& core, const Bundle& bundle) {
  if (bundle.version != 1)
    return fail("VALIDATION_ERROR", fmt::format("Unsupported bundle version {}", bundle.version), 400);
  // Agent ids name folders under the agents folder: only the UUID form this program gives agents is
  // safe there, so a bundle with any other id is refused before anything is written.
  if (bundle.agents)
    for (const AgentEntry& entry : *bundle.agents)
      if (!uuid_form(entry.agent.id))
        return fail("VALIDATION_ERROR", fmt::format("The bundle names an agent with an invalid id \"{}\"", entry.agent.id), 400);
  PullBackResult out;
  if (bundle.memories) TRY(memories_merge(core, *bundle.memories, out));
  if (bundle.skills) TRY(skills_merge(core, *bundle.skills, out));
  if (bundle.agents) TRY(agents_merge(core, *bundle.agents, out));
  if (bundle.schedules) {
    for (Schedule schedule : *bundle.schedules) {
      schedule.next_run_at.reset();
      TRY(db_schedule_upsert(*core.db, schedule));
    }
    out.schedules = bundle.schedules->size();
  }
  if (bundle.bots) {
    for (const AllowedUser& user : bundle.bots->allowed)
      TRY(db_gateway_allow_upsert(*core.db, user.platform, user.user_id, user.display, user.added_at));
    out.allowed_users = bundle.bots->allowed.size();
    for (const BotChat& chat : bundle.bots->chats)
      TRY(db_gateway_chat_upsert(*core.db, chat.platform, chat.chat_id, chat.title, chat.last_seen));
  }
  if (bundle.sessions) TRY(sessions_merge(core, *bundle.sessions, out));
  const std::vector<Agent> agents = TRY(db_agents_list(*core.db));
  if (!agents.empty()) TRY(db_agent_orphans_reassign(*core.db, agents.front().id));
  return out;
}

Result<PullBackResult> cloud_pull_back(AppCore& core) {
  const Bundle bundle = TRY(cloud_export_download(core));
  return bundle_apply(core, bundle);
}

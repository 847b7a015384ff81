// The pull back: the newest export of the cloud instance merged into the local stores, section by
// section, each record written at once. Memories, agents and sessions already here are kept (an agent
// already here still gets the knowledge files it lacks or has only in part); skills come
// back when the bundle's copy is newer; schedules, allowed users and chats take the bundle's copy; a
// conversation already here takes the messages the hosted instance added to it. The settings and the
// secrets of the export are not applied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/agents.h"
#include "agents/skills.h"
#include "cloud/cloud.h"
#include "platform/random.h"
#include "platform/text.h"
#include "storage/gateway_store.h"
#include "storage/schema.h"

namespace {
// A knowledge file name from a bundle (outside input) must be one plain file name in the agent's
// knowledge folder: not empty, not hidden (which also rules out "." and ".."), without a separator, a
// colon or a NUL (which the system would cut the name at), and within the file system's name limit.
bool knowledge_name_allowed(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && !name.starts_with('.') &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// What the pull back leaves out goes to the log, since the answer has no member for it. Control
// characters of the name are shown escaped so that a name cannot forge log lines (or the error's text).
std::string skipped_note(PullBackResult& out, std::string note) {
  for (char& c : note)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::fprintf(stderr, "pull back: %s\n", note.c_str());
  out.skipped.push_back(note);
  return note;
}

// A file the pull back should have written and could not: noted as above, and the command fails with it
// once everything else is merged.
void unwritten_note(PullBackResult& out, std::string note) { out.unwritten.push_back(skipped_note(out, std::move(note))); }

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

// What stands at a knowledge file's place, measured against the bundle's text.
enum class KnowledgeState {
  Missing,   // nothing: the file is written
  Same,      // the bundle's text already: nothing to do
  CutShort,  // the start of the bundle's text: what a pull back killed while writing it left behind
  Changed,   // another text: for an agent already here, a change made on this computer, which is kept
  NotAFile,  // a folder, a link or another kind of entry: never written through or replaced
};

KnowledgeState knowledge_state(const std::filesystem::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KnowledgeState::Missing : KnowledgeState::NotAFile;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return KnowledgeState::NotAFile;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > text.size()) {
    ::close(fd);
    return KnowledgeState::Changed;
  }
  // Read one byte past the expected end, so that a file that grew since fstat still counts as changed.
  std::string here(text.size() + 1, '\0');
  std::size_t got = 0;
  while (got < here.size()) {
    const ssize_t n = ::read(fd, here.data() + got, here.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  here.resize(got);
  if (here == text) return KnowledgeState::Same;
  return text.starts_with(here) ? KnowledgeState::CutShort : KnowledgeState::Changed;
}

// Writes one knowledge file whole or not at all: the text goes to a temporary file in the agent's folder
// (beside the knowledge folder, so that a kill never leaves a stray entry among the knowledge files) and
// is renamed into place in one step.
Result<void> knowledge_write(const std::filesystem::path& file, std::string_view text) {
  const std::filesystem::path temp = file.parent_path().parent_path() / (".pull-back-" + uuid_v4());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail_internal(std::strerror(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail_internal(std::strerror(error));
  }
  return {};
}

// An agent and its knowledge files. The files come first and the agent's row last, so that a pull back
// cut short leaves the agent to arrive whole next time; for an agent already here (also one that an
// earlier pull back cut short), every file that is missing or cut short is written, and a file changed
// on this computer is kept.
Result<void> agents_merge(AppCore& core, const std::vector<AgentEntry>& entries, PullBackResult& out) {
  for (const AgentEntry& entry : entries) {
    const bool here = TRY(db_agent_get(*core.db, entry.agent.id)).has_value();
    agent_dirs_ensure(core.workspace_dir, entry.agent.id);
    const std::filesystem::path folder = agent_knowledge_dir(core.workspace_dir, entry.agent.id);
    // One file that cannot be written must not keep the rest away.
    for (const auto& [name, text] : entry.knowledge) {
      if (!knowledge_name_allowed(name)) {
        if (!here)
          skipped_note(out, fmt::format("knowledge file \"{}\" of agent {} skipped: not a plain file name",
                                        name.substr(0, 300), entry.agent.id));
        continue;
      }
      const KnowledgeState state = knowledge_state(folder / name, text);
      if (state == KnowledgeState::Same || (here && state == KnowledgeState::Changed)) continue;
      if (state == KnowledgeState::NotAFile) {
        unwritten_note(out, fmt::format("knowledge file \"{}\" of agent {} not written: something else stands there",
                                        name, entry.agent.id));
        continue;
      }
      if (auto written = knowledge_write(folder / name, text); !written)
        unwritten_note(out, fmt::format("knowledge file \"{}\" of agent {} not written: {}", name, entry.agent.id,
                                        written.error().message));
    }
    if (here) continue;
    TRY(db_agent_upsert(*core.db, entry.agent));
    ++out.agents;
  }
  return {};
}

// A message's identity for the merge: the bundle's message records carry no row ids, so a message is
// known by its role, content, payload and creation time. A payload is compared as its JSON value.
std::string message_key(std::string_view role, std::string_view content, const std::optional<Json>& payload,
                        std::int64_t created_at) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", role.size(), role, created_at,
                     payload ? str_cat({"1", json_dump(*payload)}) : std::string("0")) + '\x1f' + std::string(content);
}

Result<void> message_insert(DbGuard& conn, const std::string& session_id, const MessageEntry& message) {
  auto stmt = TRY(Stmt::prepare(
      conn, "INSERT INTO messages(session_id, role, content, payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
  stmt.bind(1, session_id).bind(2, message.role).bind(3, message.content);
  if (message.payload) {
    stmt.bind(4, json_dump(*message.payload));
  } else {
    stmt.bind(4, std::nullopt);
  }
  stmt.bind(5, message.created_at);
  return stmt.run();
}

// The messages of a bundle's session that this computer lacks: each local message answers for one equal
// message of the bundle, so a pull back of the same export again adds nothing, and a message written
// twice in the cloud arrives twice.
Result<std::vector<const MessageEntry*>> messages_missing(AppCore& core, const SessionEntry& entry) {
  std::map<std::string, std::size_t> local;
  const std::vector<StoredMessage> stored = TRY(db_messages_list(*core.db, entry.session.id));
  for (const StoredMessage& m : stored)
    ++local[message_key(m.role, m.content, m.payload, m.created_at)];
  std::vector<const MessageEntry*> missing;
  for (const MessageEntry& message : entry.messages) {
    auto it = local.find(message_key(message.role, message.content, message.payload, message.created_at));
    if (it != local.end() && it->second > 0) {
      --it->second;
    } else {
      missing.push_back(&message);
    }
  }
  return missing;
}

// A session counts when it arrived or when it got messages it lacked.
Result<void> sessions_merge(AppCore& core, const std::vector<SessionEntry>& entries, PullBackResult& out) {
  for (const SessionEntry& entry : entries) {
    if (TRY(db_session_get(*core.db, entry.session.id))) {
      const std::vector<const MessageEntry*> missing = TRY(messages_missing(core, entry));
      if (missing.empty()) continue;
      auto conn = TRY(db_lock(*core.db));
      DbTransaction transaction = TRY(DbTransaction::begin(conn));
      for (const MessageEntry* message : missing) TRY(message_insert(conn, entry.session.id, *message));
      TRY(transaction.commit());
      out.messages_added += missing.size();
      ++out.sessions;
      continue;
    }
    // A session arrives whole or not at all, in one transaction: one write to the disk for the session and
    // all its messages instead of one per message.
    auto conn = TRY(db_lock(*core.db));
    DbTransaction transaction = TRY(DbTransaction::begin(conn));
    TRY(db_session_insert(conn, entry.session));
    for (const MessageEntry& message : entry.messages) TRY(message_insert(conn, entry.session.id, message));
    TRY(transaction.commit());
    out.messages_added += entry.messages.size();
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
  // How many messages the merge added, to sessions that arrived and to ones that only lacked some.
  j["messagesAdded"] = r.messages_added;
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
  // Everything else is merged and stays: a file that could not be written fails the command by name (its
  // agent is here now, so the next pull back writes what is missing).
  if (!out.unwritten.empty()) return fail_internal(fmt::format("{}", fmt::join(out.unwritten, "; ")));
  return out;
}

Result<PullBackResult> cloud_pull_back(AppCore& core) {
  const Bundle bundle = TRY(cloud_export_download(core));
  return bundle_apply(core, bundle);
}

// Commands that list, save, delete and order the agents, and manage their two document folders.
#include <system_error>

#include <fmt/format.h>

#include "agents/agent_docs.h"
#include "agents/agents.h"
#include "desktop/commands.h"
#include "desktop/desktop_open.h"
#include "platform/random.h"
#include "platform/text.h"
#include "storage/schema.h"

namespace {
constexpr std::size_t kMaxDocuments = 100;
// 20 * 1024 * 1024 bytes; a file of exactly this size is still taken.
constexpr std::uint64_t kMaxDocumentBytes = 20'971'520;
constexpr std::size_t kMaxFileNameBytes = 200;

// The `input` of agent_save: an object (unknown keys skipped) or an array in declaration order.
std::expected<AgentInput, std::string> agent_input_from_value(const Json& value) {
  // A key's position here is the index the switch below receives, so the two must change together;
  // workdir, the last, falls to the default case.
  static constexpr const char* kKeys[] = {"name",     "description",    "instructions", "color",
                                          "priority", "permissionMode", "workdir"};
  AgentInput input;
  // The input's own values cannot show whether a field was given, so presence is noted apart. A
  // value of the wrong type fails in arg_read_into before these are looked at.
  bool has_name = false, has_priority = false;
  TRY(record_fields_read(value, kKeys, "struct AgentInput",
                         [&](std::size_t index, const Json& v) -> std::expected<void, std::string> {
                           switch (index) {
                             case 0: has_name = true; return arg_read_into(v, input.name);
                             case 1: return arg_read_into(v, input.description);
                             case 2: return arg_read_into(v, input.instructions);
                             case 3: return arg_read_into(v, input.color);
                             case 4: has_priority = true; return arg_read_into(v, input.priority);
                             case 5: return arg_read_into(v, input.permission_mode);
                             default: return arg_read_into(v, input.workdir);
                           }
                         }));
  if (!has_name) return std::unexpected("missing field `name`");
  if (!has_priority) return std::unexpected("missing field `priority`");
  return input;
}

// The document name as the user may give it: trimmed, 1 to 200 bytes, no separator, not "." or "..".
Result<std::string> file_name_rule(std::string_view raw) {
  const std::string_view name = trim(raw);
  // The length of 4 is given because the set ends in a NUL, which a view made from the bare
  // literal would leave out.
  const bool bad_char = name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
  // Joined to a folder, "." and ".." would name the folder itself and its parent instead of a file
  // in it.
  if (name.empty() || name.size() > kMaxFileNameBytes || bad_char || name == "." || name == "..")
    return fail("VALIDATION_ERROR", "Invalid file name", 400);
  return std::string(name);
}

// An agent id becomes a folder name: only the UUID form of the ids the program makes is taken.
Result<void> agent_id_check(std::string_view id) {
  if (!uuid_form(id)) return fail("NOT_FOUND", "Agent not found", 404);
  return {};
}

// A malformed id and an unknown one give the same NOT_FOUND. The inner TRY passes on database
// errors; the negation handles a query that found no agent.
Result<void> agent_known(const AppCore& core, const std::string& id) {
  TRY(agent_id_check(id));
  if (!TRY(db_agent_get(*core.db, id))) return fail("NOT_FOUND", "Agent not found", 404);
  return {};
}

// Checks the form of the id, not that the agent exists; a caller that needs a stored agent asks
// agent_known first, as cmd_agent_open_folder does.
Result<std::filesystem::path> kind_folder(const AppCore& core, std::string_view agent_id, std::string_view kind) {
  TRY(agent_id_check(agent_id));
  if (kind == "knowledge") return agent_knowledge_dir(core.workspace_dir, agent_id);
  if (kind == "files") return agent_files_dir(core.workspace_dir, agent_id);
  return fail("VALIDATION_ERROR", "Unknown folder", 400);
}

// Looks at a link itself and not at its target, so a dangling link counts as taken.
bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// "{stem} ({n}){ext}" from 2 upwards until the name is free in the folder.
std::filesystem::path free_target(const std::filesystem::path& folder, const std::string& name) {
  if (!path_taken(folder / name)) return folder / name;
  // Only the last dot splits the name: "a.tar.gz" becomes "a.tar (2).gz". A leading dot starts no
  // extension, so ".env" becomes ".env (2)".
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 2;; ++n) {
    std::filesystem::path candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!path_taken(candidate)) return candidate;
  }
}

// Copies the files one at a time into the agent's knowledge folder and returns how many were
// added. An error part-way ends the call without a count, and files copied before it stay.
Result<std::int64_t> documents_add(AppCore& core, const std::string& agent_id, const std::vector<std::string>& paths) {
  TRY(agent_known(core, agent_id));
  const std::filesystem::path folder = agent_knowledge_dir(core.workspace_dir, agent_id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail_internal(ec.message());
  const std::size_t existing = dir_list_entries(folder).size();
  // The comparison keeps the unsigned subtraction from wrapping when the folder already holds more
  // than the limit. With 97 entries 3 slots are left, with 103 none.
  const std::size_t free_slots = existing >= kMaxDocuments ? 0 : kMaxDocuments - existing;
  std::int64_t added = 0;
  for (const std::string& path : paths) {
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return fail("VALIDATION_ERROR", fmt::format("Cannot read {}", path), 400);
    // Folders and other special files are passed over without an error and take up no slot. Links
    // are followed, so a link to a regular file is copied as that file.
    if (!std::filesystem::is_regular_file(status)) continue;
    // The size call runs first and fills ec, which is read after it. On failure it returns the
    // largest possible value, so either half refuses the file.
    if (std::filesystem::file_size(path, ec) > kMaxDocumentBytes || ec)
      return fail("VALIDATION_ERROR", "Each document can be up to 20 MB", 400);
    // Tested only once a regular file is at hand: with 99 entries stored, one file followed by a
    // folder succeeds, while a second file fails.
    if (static_cast<std::size_t>(added) == free_slots)
      return fail("VALIDATION_ERROR", fmt::format("Up to {} documents per agent", kMaxDocuments), 400);
    // The cleaned name is used for the copy alone; the source is still opened by the path as
    // given.
    const std::string name = TRY(file_name_rule(utf8_lossy(std::filesystem::path(path).filename().string())));
    // Without an overwrite option copy_file fails on an existing target, so a name taken since
    // free_target looked gives an error and replaces nothing.
    std::filesystem::copy_file(path, free_target(folder, name), ec);
    if (ec) return fail_internal(ec.message());
    ++added;
  }
  return added;
}

Result<void> agent_remove(AppCore& core, const std::string& id) {
  // Comes before the id is looked at, so with a single agent left even an unknown id gets this
  // answer.
  if (TRY(db_agents_list(*core.db)).size() < 2) return fail("VALIDATION_ERROR", "Keep at least one agent", 400);
  {
    // The block lets go of the connection before the calls below, which are given the database and
    // not this connection.
    auto conn = TRY(db_lock(*core.db));
    for (const char* sql : {"DELETE FROM agent_engine_state WHERE agent_id = ?1", "DELETE FROM agents WHERE id = ?1"}) {
      auto stmt = TRY(Stmt::prepare(conn, sql));
      stmt.bind(1, id);
      TRY(stmt.run());
    }
    // Counts the rows of the last statement, so the delete from agents must stay second. In the
    // other order an agent without engine state would be reported as not found.
    if (db_changes(conn) == 0) return fail("NOT_FOUND", "Agent not found", 404);
  }
  // Read again after the delete, so the orphans go to the first agent that is still there.
  const std::vector<Agent> agents = TRY(db_agents_list(*core.db));
  if (!agents.empty()) TRY(db_agent_orphans_reassign(*core.db, agents.front().id));
  return {};
}

// An agent's place in ids becomes its sort value: for ids b, a the agent b gets 0 and a gets 1.
// Stored agents not in ids keep their value, ids that match no agent are ignored, and a repeated
// id counts at its first place.
Result<std::vector<Agent>> agents_reorder(AppCore& core, const std::vector<std::string>& ids) {
  for (Agent agent : TRY(db_agents_list(*core.db))) {
    auto it = std::ranges::find(ids, agent.id);
    if (it == ids.end()) continue;
    agent.sort = it - ids.begin();
    TRY(db_agent_upsert(*core.db, agent));
  }
  return db_agents_list(*core.db);
}
}  // namespace

Outcome cmd_agents_list(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return list_outcome(db_agents_list(*core->db), agent_json);
}

Outcome cmd_agent_save(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::optional<std::string> id = TRY(args.optional<std::string>("id"));
  const Json* raw = TRY(args.raw("input"));
  auto input = agent_input_from_value(*raw);
  // An input of the wrong shape is refused as a bad argument; a failure in agent_upsert is
  // answered as an error object instead.
  if (!input) return std::unexpected(args.refusal("input", input.error()));
  auto saved = agent_upsert(*core->db, core->workspace_dir, id, *input);
  if (!saved) return error_outcome(std::move(saved).error());
  return agent_json(*saved);
}

Outcome cmd_agent_delete(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  return outcome_from(agent_remove(*core, id));
}

Outcome cmd_agent_reorder(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::vector<std::string> ids = TRY(args.required<std::vector<std::string>>("ids"));
  return list_outcome(agents_reorder(*core, ids), agent_json);
}

Outcome cmd_agent_docs(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  // TRY would pass on the Result's own error, while a command has to answer with the one
  // error_outcome builds.
  if (auto known = agent_known(*core, id); !known) return error_outcome(std::move(known).error());
  return agent_docs_json(agent_docs_list(core->workspace_dir, id));
}

Outcome cmd_agent_docs_add(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  const std::vector<std::string> paths = TRY(args.required<std::vector<std::string>>("paths"));
  auto added = documents_add(*core, id, paths);
  if (!added) return error_outcome(std::move(added).error());
  return OrderedJson(*added);
}

Outcome cmd_agent_doc_remove(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  const std::string kind = TRY(args.required<std::string>("kind"));
  const std::string name_arg = TRY(args.required<std::string>("name"));
  auto folder = kind_folder(*core, id, kind);
  if (!folder) return error_outcome(std::move(folder).error());
  auto name = file_name_rule(name_arg);
  if (!name) return error_outcome(std::move(name).error());
  // file_name_rule has ruled out separators and "..", so the joined path names a direct entry of
  // the chosen folder.
  const std::filesystem::path file = *folder / *name;
  std::error_code ec;
  // The directory test is needed because remove would delete an empty folder. A link to a folder
  // is not one here, so the link itself is removed. A name that is not there makes remove return
  // false, and a failed removal sets ec; all of these answer NOT_FOUND.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(file, ec)) || !std::filesystem::remove(file, ec) || ec)
    return command_fail("NOT_FOUND", "File not found", 404);
  return OrderedJson(nullptr);
}

Outcome cmd_agent_open_folder(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string id = TRY(args.required<std::string>("id"));
  const std::string kind = TRY(args.required<std::string>("kind"));
  // Comes before the folder is made below, so an unknown id leaves no folder behind.
  if (auto known = agent_known(*core, id); !known) return error_outcome(std::move(known).error());
  auto folder = kind_folder(*core, id, kind);
  if (!folder) return error_outcome(std::move(folder).error());
  std::error_code ec;
  // An agent without documents may have no folder yet, so it is made before it is opened; one that
  // exists already is no error.
  std::filesystem::create_directories(*folder, ec);
  if (ec) return command_fail("INTERNAL", ec.message(), 500);
  return outcome_from(desktop_open_path(path_text(*folder)));
}

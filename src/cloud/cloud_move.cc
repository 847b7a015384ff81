// The move to the cloud: the chosen local state gathered into a bundle, written compact, sealed with a
// key made for this move, uploaded to the storage address the service hands out, and handed over with
// the key and the bots that move along. Moved bots stop here; when the hand-over fails, those that were
// running start again.
#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "agents/agent_docs.h"
#include "agents/agents.h"
#include "agents/skills.h"
#include "cloud/account_seam.h"
#include "cloud/cloud.h"
#include "gateway/bot_lifecycle.h"
#include "platform/clock.h"
#include "platform/json_cursor.h"
#include "storage/gateway_store.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
constexpr std::int64_t kSessionsCarried = 10'000;
constexpr std::uintmax_t kKnowledgeFileMax = 2'097'152;
constexpr std::string_view kSecretNames[] = {
    "anthropic-api-key", "openai-api-key",   "telegram-bot-token", "discord-bot-token",
    "slack-bot-token",   "slack-app-token",  "email-password",     "connector-tokens",
    "refresh-token",     "search-brave-key", "search-tavily-key",  "media-openai-key"};

// The two records of the argument, read straight from its text so that a repeated key is seen.
constexpr RecordField kSelectionFields[] = {
    {"config", FieldRule::Optional}, {"memories", FieldRule::Optional}, {"skills", FieldRule::Optional},
    {"schedules", FieldRule::Optional}, {"bots", FieldRule::Optional}, {"secrets", FieldRule::Optional},
    {"sessions", FieldRule::Optional}};
constexpr RecordField kMoveInputFields[] = {{"selection"}, {"bots"}, {"timezone"}};

ReadOr<void> selection_read(JsonCursor& c, Selection& s) {
  bool* slots[] = {&s.config, &s.memories, &s.skills, &s.schedules, &s.bots, &s.secrets, &s.sessions};
  return read_record(c, "Selection", kSelectionFields, 0,
                     [&](std::size_t i) { return read_into(c.read_bool(), *slots[i]); });
}

ReadOr<void> platforms_read(JsonCursor& c, std::vector<std::string>& out) {
  return c.read_array([&](std::size_t) -> ReadOr<void> { return read_into(c.read_string(), out.emplace_back()); });
}

std::vector<std::string> secret_names(const AppConfig& config) {
  std::vector<std::string> names(std::begin(kSecretNames), std::end(kSecretNames));
  for (const McpServerConfig& server : config.mcp_servers) names.push_back("mcp-token:" + server.name);
  std::erase_if(names, [](const std::string& n) { return n == "refresh-token" || !secret_store_name_allowed(n); });
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::pair<std::string, std::string>> knowledge_files(const std::filesystem::path& workspace,
                                                                 const std::string& agent_id) {
  std::vector<std::pair<std::string, std::string>> files;
  const AgentDocs docs = agent_docs_list(workspace, agent_id);
  const std::filesystem::path folder = agent_knowledge_dir(workspace, agent_id);
  for (const DocEntry& entry : docs.knowledge) {
    if (entry.size > kKnowledgeFileMax) continue;
    if (auto text = file_read_utf8(folder / entry.name)) files.emplace_back(entry.name, std::move(*text));
  }
  return files;
}

struct MovedBot {
  std::string platform;
  std::string fingerprint;
};

Result<std::vector<MovedBot>> moved_bots(const std::vector<std::string>& platforms) {
  std::vector<MovedBot> out;
  for (const std::string& platform : platforms) {
    TRY(platform_validate(platform));
    auto token = bot_token_get(platform);
    if (!token) return fail("VALIDATION_ERROR", fmt::format("Add the {} bot token first", platform), 400);
    out.push_back({platform, bot_fingerprint(*token)});
  }
  return out;
}

// The completion is sent again when its answer was lost (no answer, or a server error on the way): the
// service takes a repeat of a completion it already took as that same completion, so a repeat is safe.
constexpr int kCompleteTries = 3;
constexpr std::chrono::milliseconds kCompleteRetryWait{500};

struct HandOver {
  Result<Json> answer;
  bool unclear = false;  // a completion was sent whose effect is not known
  Json completion;       // the completion's body, to send again once the service confirms it took it
};

Result<Json> completion_send(AppCore& core, const Json& body) {
  return remote_request(core,
                        RemoteRequest{.method = "POST",
                                      .path = "/api/agent/cloud/bundle/complete",
                                      .body = body,
                                      .timeout_ms = 30000},
                        nullptr);
}

// Sends the completion until an answer comes, or a refusal that no repeat changes, at most kCompleteTries times.
HandOver completion_tries(AppCore& core, const Json& body) {
  HandOver out{fail_internal("no completion sent"), false, body};
  for (int attempt = 0; attempt < kCompleteTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kCompleteRetryWait * attempt);
    out.answer = completion_send(core, body);
    if (out.answer) {
      out.unclear = false;
      return out;
    }
    // A refusal after a lost answer may be the service refusing what it already took: still unclear.
    if (!remote_outcome_unclear(out.answer.error())) return out;
    out.unclear = true;
  }
  return out;
}

// Init, address check, upload, completion: the steps after which a failure restarts the moved bots.
HandOver hand_over(AppCore& core, const std::string& sealed, const Aes256Key& key, const std::vector<MovedBot>& bots,
                   const std::string& timezone) {
  auto start = remote_request(core,
                              RemoteRequest{.method = "POST",
                                            .path = "/api/agent/cloud/bundle/init",
                                            .body = Json{{"bytes", sealed.size()}},
                                            .timeout_ms = 20000},
                              nullptr);
  if (!start) return {std::unexpected(std::move(start).error())};
  if (!start->is_object() || !start->contains("url") || !(*start)["url"].is_string())
    return {fail_internal("no upload url")};
  if (!start->contains("uploadId") || !(*start)["uploadId"].is_string()) return {fail_internal("no upload id")};
  const std::string url = (*start)["url"].get<std::string>();
  if (!storage_address_allowed(url)) return {fail("BAD_UPLOAD_URL", "Unexpected upload address", 502)};
  if (auto uploaded = storage_upload(url, sealed); !uploaded) return {std::unexpected(std::move(uploaded).error())};
  Json moved = Json::array();
  for (const MovedBot& bot : bots) moved.push_back(Json{{"fingerprint", bot.fingerprint}, {"platform", bot.platform}});
  const Json body{{"bots", std::move(moved)},
                  {"keyHex", bundle_key_hex(key)},
                  {"timezone", timezone},
                  {"uploadId", (*start)["uploadId"]}};
  return completion_tries(core, body);
}

// Where the service says the bot runs ("none" when it knows no placement); none when it cannot be asked.
std::optional<std::string> bot_location_ask(AppCore& core, const MovedBot& bot) {
  auto answer = remote_request(core,
                               RemoteRequest{.method = "POST",
                                             .path = "/api/agent/cloud/bots/check",
                                             .body = Json{{"fingerprint", bot.fingerprint}, {"platform", bot.platform}},
                                             .timeout_ms = 15000},
                               nullptr);
  if (!answer) return std::nullopt;
  if (answer->is_object() && answer->contains("location") && (*answer)["location"].is_string())
    return (*answer)["location"].get<std::string>();
  return "none";
}

// Notes where the bots run in the cache; none forgets their lease (the service runs none of them).
void leases_note(AppCore& core, const std::vector<const MovedBot*>& bots, std::optional<std::string_view> location) {
  CloudCache cache = cloud_cache_load(*core.db);
  for (const MovedBot* bot : bots) {
    const std::string key = bot_key(bot->platform, bot->fingerprint);
    if (location)
      cache.leases[key] = std::string(*location);
    else
      cache.leases.erase(key);
  }
  cloud_cache_save(*core.db, cache);
}

// The moved bots after success: kept from starting here, and placed in the cloud in the cache.
void bots_placed_in_cloud(AppCore& core, const std::vector<const MovedBot*>& bots) {
  for (const MovedBot* bot : bots) (void)bot_local_disable(core, bot->platform);
  CloudCache cache = cloud_cache_load(*core.db);
  cache.known = true;
  cloud_cache_save(*core.db, cache);
  leases_note(core, bots, "cloud");
}
}  // namespace

std::expected<MoveInput, std::string> move_input_read(std::string_view text) {
  MoveInput input;
  JsonCursor c(text);
  auto read = read_record(c, "MoveInput", kMoveInputFields, 3, [&](std::size_t i) -> ReadOr<void> {
    if (i == 0) return selection_read(c, input.selection);
    if (i == 1) return platforms_read(c, input.bots);
    return read_into(c.read_string(), input.timezone);
  });
  if (!read) return std::unexpected(std::move(read).error());
  if (!c.at_end()) return c.fail("trailing characters");
  return input;
}

Result<Bundle> cloud_bundle_gather(AppCore& core, const Selection& s) {
  Bundle bundle;
  bundle.version = 1;
  bundle.created_at = now_ms();
  const bool agents = s.config || s.schedules || s.sessions || s.bots;
  const AppConfig config = TRY(config_load(*core.db));
  if (s.config) bundle.config = config;
  if (s.memories) {
    auto& out = bundle.memories.emplace();
    for (MemoryRecord& m : TRY(db_memories_list(*core.db)))
      out.push_back({std::move(m.target), std::move(m.content), m.updated_at});
  }
  if (s.skills) {
    auto& out = bundle.skills.emplace();
    for (const SkillEntry& skill : skills_scan(core.workspace_dir))
      if (auto text = skill_read(core.workspace_dir, skill.name)) out.push_back({skill.name, std::move(*text), skill.updated_at});
  }
  if (s.schedules) bundle.schedules = TRY(db_schedules_list(*core.db));
  if (agents) {
    auto& out = bundle.agents.emplace();
    for (Agent& agent : TRY(db_agents_list(*core.db))) {
      auto files = knowledge_files(core.workspace_dir, agent.id);
      out.push_back({std::move(agent), std::move(files)});
    }
  }
  if (s.bots) bundle.bots = BotsEntry{TRY(db_gateway_allow_list(*core.db, std::nullopt)), TRY(db_gateway_chats_list(*core.db))};
  if (s.secrets) {
    auto& out = bundle.secrets.emplace();
    for (const std::string& name : secret_names(config))
      if (auto value = secret_store_get(name)) out[name] = std::move(*value);
  }
  if (s.sessions) {
    auto& out = bundle.sessions.emplace();
    std::unordered_map<std::string, std::size_t> at;  // session id -> its entry
    for (Session& session : TRY(db_sessions_list(*core.db, kSessionsCarried))) {
      at.emplace(session.id, out.size());
      out.push_back(SessionEntry{std::move(session), {}});
    }
    // One scan of all messages in session order: a query per session cost more than the rows themselves.
    std::optional<std::string> last_session;
    SessionEntry* entry = nullptr;  // of last_session; none when that session is not carried
    TRY(db_messages_each(*core.db, [&](RawMessage& m) {
      if (m.session_id != last_session) {
        auto found = at.find(m.session_id);
        entry = found == at.end() ? nullptr : &out[found->second];
        last_session = m.session_id;
      }
      if (!entry) return;
      MessageEntry message{std::move(m.role), std::move(m.content), std::nullopt, m.created_at, std::nullopt};
      // A payload that reading the row would not give (not JSON, or nested too deep) goes as none.
      if (m.payload && json_valid(*m.payload)) message.payload_text = std::move(m.payload);
      entry->messages.push_back(std::move(message));
    }));
  }
  return bundle;
}

Result<Json> cloud_move(const AppCoreRef& core, const MoveInput& input) {
  const std::vector<MovedBot> bots = TRY(moved_bots(input.bots));
  Selection selection = input.selection;
  if (!input.bots.empty()) selection.bots = selection.secrets = true;
  std::string sealed;
  Aes256Key key{};
  {
    const Bundle bundle = TRY(cloud_bundle_gather(*core, selection));
    key = TRY(bundle_key_new());
    const std::string text = TRY(bundle_write_compact(bundle));
    if (text.size() > kBundleMaxText)
      return fail("VALIDATION_ERROR",
                  "The bundle is larger than 200 MB. Leave out the conversation history and try again.", 400);
    sealed = TRY(bundle_seal(text, key));
  }
  std::vector<std::string> running;
  for (const GatewayStatus& status : gateway_status_list(*core))
    if (status.running) running.push_back(status.platform);
  for (const MovedBot& bot : bots) gateway_stop(*core, bot.platform);
  std::vector<const MovedBot*> all;
  for (const MovedBot& bot : bots) all.push_back(&bot);
  // Noted before the service can take the move: should the program end before the outcome is known, or
  // every answer be lost, no start here passes the placement check until the service has been asked.
  leases_note(*core, all, kLeaseMoving);

  HandOver handed = hand_over(*core, sealed, key, bots, input.timezone);
  if (handed.answer) {
    bots_placed_in_cloud(*core, all);
    return std::move(handed.answer);
  }
  auto was_running = [&](const MovedBot& bot) { return std::ranges::find(running, bot.platform) != running.end(); };
  if (!handed.unclear) {
    leases_note(*core, all, std::nullopt);
    for (const MovedBot& bot : bots)
      if (was_running(bot)) (void)gateway_start(core, bot.platform);
    return std::move(handed.answer);
  }
  // The completion may have been taken although no answer said so. A bot must never answer from two
  // places: each moved bot starts here again only when the service says it does not run it; one it runs
  // is placed in the cloud, and one whose place cannot be learnt stays stopped.
  std::vector<const MovedBot*> in_cloud;
  for (const MovedBot& bot : bots) {
    const std::optional<std::string> location = bot_location_ask(*core, bot);
    if (location == "cloud") {
      in_cloud.push_back(&bot);
    } else if (location) {
      // The service answered for it: the placement check at its next start asks again.
      leases_note(*core, {&bot}, std::nullopt);
      if (was_running(bot)) (void)gateway_start(core, bot.platform);
    }
  }
  if (!in_cloud.empty()) bots_placed_in_cloud(*core, in_cloud);
  // Every moved bot runs in the cloud: the service took the move, only its answer was lost. The service
  // answers a repeat of a completion it took with that completion's answer, which names the step the
  // window follows to the end.
  if (!bots.empty() && in_cloud.size() == bots.size()) {
    HandOver confirmed = completion_tries(*core, handed.completion);
    if (confirmed.answer) return std::move(confirmed.answer);
    const CommandError& lost = confirmed.answer.error();
    return fail(lost.code.value_or("NETWORK_ERROR"),
                fmt::format("The cloud took the move, but its answer did not arrive ({}). Follow it in Corvane "
                            "Cloud; the moved bots run there.",
                            lost.message),
                lost.status.value_or(502));
  }
  const CommandError& lost = handed.answer.error();
  return fail(lost.code.value_or("NETWORK_ERROR"),
              fmt::format("The cloud did not confirm the move ({}). Look at Corvane Cloud before moving again.",
                          lost.message),
              lost.status.value_or(502));
}

#include "tools/agent_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/skills.h"
#include "gateway/gateway_send.h"
#include "platform/text.h"
#include "storage/agents_store.h"
#include "storage/gateway_store.h"
#include "storage/schedule_rules.h"
#include "storage/schedules_store.h"
#include "storage/sessions_store.h"
#include "storage/settings_store.h"
#include "tools/tool_args.h"

namespace {
constexpr std::size_t kMaxMemoryChars = 600;
constexpr std::int64_t kSessionSearchHits = 12;

// Lower-case markers of keys, tokens and passwords, tested as plain substrings.
constexpr std::string_view kSecretMarkers[] = {
    "sk-ant-", "sk-proj-", "kvat_", "pk_live", "ghp_", "xoxb-", "-----begin", "password:", "api_key=", "bot token",
};

constexpr std::string_view kAgentTools[] = {"memory",          "skill_view",    "skill_save",      "session_search",
                                            "schedule_create", "schedule_list", "schedule_delete", "send_message"};

ToolOutput ok(std::string text) { return ToolOutput{std::move(text), false}; }
ToolOutput failed(std::string text) { return tool_error_output(std::move(text)); }

template <class T>
ToolOutput failure_of(const Result<T>& result) {
  return failed(result.error().message);
}

std::string join_lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

ToolOutput memory_tool(AppCore& core, const Json& input) {
  std::string action = json_nonblank_str_arg(input, "action").value_or("list");
  std::string target = json_nonblank_str_arg(input, "target") == "user" ? "user" : "memory";
  if (action == "list") {
    auto memories = db_memories_list(*core.db);
    if (!memories) return failure_of(memories);
    if (memories->empty()) return ok("Memory is empty.");
    std::vector<std::string> lines;
    for (const MemoryRecord& m : *memories) lines.push_back(fmt::format("[{}] ({}) {}", m.id, m.target, m.content));
    return ok(join_lines(lines));
  }
  if (action == "add" || action == "replace") {
    auto content = json_nonblank_str_arg(input, "content");
    if (!content) return failed("content is required");
    if (char_count(*content) > kMaxMemoryChars)
      return failed(fmt::format("Keep each memory under {} characters", kMaxMemoryChars));
    if (memory_looks_secret(*content))
      return failed("That looks like a secret. Memory must not hold passwords, keys or tokens.");
    if (action == "add") {
      auto stored = db_memory_insert(*core.db, target, *content);
      if (!stored) return failure_of(stored);
      return ok(fmt::format("Remembered [{}]", stored->id));
    }
    auto id = json_int_arg(input, "id");
    if (!id) return failed("id is required");
    auto changed = db_memory_update(*core.db, *id, *content);
    if (!changed) return failure_of(changed);
    if (!*changed) return failed(fmt::format("No memory [{}]", *id));
    return ok(fmt::format("Updated [{}]", *id));
  }
  if (action == "remove") {
    auto id = json_int_arg(input, "id");
    if (!id) return failed("id is required");
    auto removed = db_memory_delete(*core.db, *id);
    if (!removed) return failure_of(removed);
    if (!*removed) return failed(fmt::format("No memory [{}]", *id));
    return ok(fmt::format("Removed [{}]", *id));
  }
  return failed(fmt::format("Unknown memory action {}", action));
}

ToolOutput session_search_tool(AppCore& core, const Json& input) {
  std::string query = json_nonblank_str_arg(input, "query").value_or("");
  auto hits = db_messages_search(*core.db, query, kSessionSearchHits);
  if (!hits) return failure_of(hits);
  if (hits->empty()) return ok("No matches.");
  std::vector<std::string> lines;
  for (const MessageSearchHit& hit : *hits)
    lines.push_back(fmt::format("[{}] ({}) {}: {}", hit.session_title, hit.session_id, hit.role, hit.snippet));
  return ok(join_lines(lines));
}

ToolOutput schedule_list_tool(AppCore& core) {
  auto schedules = db_schedules_list(*core.db);
  if (!schedules) return failure_of(schedules);
  if (schedules->empty()) return ok("No scheduled tasks.");
  return ok(join_lines(schedule_describe(*schedules)));
}

std::uint64_t weekday_mask(const Json& input) {
  std::uint64_t mask = 0;
  if (!input.is_object()) return mask;
  auto days = input.find("weekdays");
  if (days == input.end() || !days->is_array()) return mask;
  for (const Json& day : *days)
    if (day.is_string())
      if (auto bit = weekday_bit(day.get_ref<const std::string&>())) mask |= 1u << *bit;
  return mask;
}

ToolOutput schedule_create_tool(AppCore& core, const Json& input) {
  auto config = config_load(*core.db);
  if (!config) return failure_of(config);
  Json deliver{{"kind", json_raw_str_arg(input, "deliver").value_or("notify")}};
  if (auto chat = json_raw_str_arg(input, "chat_id")) deliver["chatId"] = *chat;
  ScheduleInput schedule_input;
  schedule_input.name = json_raw_str_arg(input, "name").value_or("");
  schedule_input.prompt = json_raw_str_arg(input, "prompt").value_or("");
  schedule_input.kind = json_raw_str_arg(input, "kind").value_or("");
  schedule_input.time = json_raw_str_arg(input, "time");
  schedule_input.interval_min = json_int_arg(input, "interval_min");
  schedule_input.weekdays = weekday_mask(input);
  schedule_input.engine = config->default_engine;
  schedule_input.workdir = config->default_workdir;
  schedule_input.deliver = std::move(deliver);
  schedule_input.enabled = true;
  auto schedule = schedule_validate(schedule_input);
  if (!schedule) return failed(schedule.error());
  if (auto stored = db_schedule_upsert(*core.db, *schedule); !stored) return failure_of(stored);
  std::string next = schedule->next_run_at ? local_time_format(*schedule->next_run_at) : "-";
  return ok(fmt::format("Scheduled \"{}\" (id {}). Next run: {}", schedule->name, schedule->id, next));
}

ToolOutput schedule_delete_tool(AppCore& core, const Json& input) {
  auto id = json_nonblank_str_arg(input, "id");
  if (!id) return failed("id is required");
  auto deleted = db_schedule_delete(*core.db, *id);
  if (!deleted) return failure_of(deleted);
  if (!*deleted) return failed(fmt::format("No scheduled task {}", *id));
  return ok("Deleted.");
}

ToolOutput send_message_tool(AppCore& core, const Json& input, const Cancel* run) {
  auto platform = json_nonblank_str_arg(input, "platform");
  if (!platform) return failed("platform is required");
  auto text = json_nonblank_str_arg(input, "text");
  if (!text) return failed("text is required");
  std::optional<std::string> chat = json_nonblank_str_arg(input, "chat_id");
  if (!chat) {
    auto chats = db_gateway_chats_list(*core.db);
    if (!chats) return failure_of(chats);
    for (const BotChat& known : *chats) {
      if (known.platform == *platform) {
        chat = known.chat_id;
        break;
      }
    }
    if (!chat) return failed(fmt::format("No paired {} chat yet", *platform));
  }
  auto paired = db_gateway_chat_count(*core.db, *platform, *chat);
  if (!paired) return failure_of(paired);
  if (!*paired) return failed("That chat is not paired with this bot");
  // A Stop of the run ends the wait through a rate limit or an outage, and the message is not sent.
  auto sent = gateway_send(core, *platform, *chat, *text, run);
  if (!sent) return failed(sent.error().message);
  return ok("Sent.");
}

// Skills live in the skills folder under the workspace, the same folder the Skills screen and the system
// prompt's skill list read.
ToolOutput skill_view_tool(AppCore& core, const Json& input) {
  auto text = skill_read(core.workspace_dir, json_nonblank_str_arg(input, "name").value_or(""));
  if (!text) return failure_of(text);
  return ok(std::move(*text));
}

ToolOutput skill_save_tool(AppCore& core, const Json& input) {
  auto saved = skill_write(core.workspace_dir, json_nonblank_str_arg(input, "name").value_or(""),
                           json_nonblank_str_arg(input, "description").value_or(""),
                           json_raw_str_arg(input, "body").value_or(""));
  if (!saved) return failure_of(saved);
  return ok(fmt::format("Saved skill {}", saved->name));
}
}  // namespace

bool agent_tool_name(std::string_view name) {
  for (std::string_view tool : kAgentTools)
    if (tool == name) return true;
  return false;
}

bool memory_looks_secret(std::string_view content) {
  std::string lower = to_lower_unicode(content);
  for (std::string_view marker : kSecretMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

ToolOutput agent_tool_execute(AppCore& core, std::string_view name, const Json& input, const Cancel* run) {
  if (name == "memory") return memory_tool(core, input);
  if (name == "session_search") return session_search_tool(core, input);
  if (name == "schedule_list") return schedule_list_tool(core);
  if (name == "schedule_create") return schedule_create_tool(core, input);
  if (name == "schedule_delete") return schedule_delete_tool(core, input);
  if (name == "send_message") return send_message_tool(core, input, run);
  if (name == "skill_view") return skill_view_tool(core, input);
  if (name == "skill_save") return skill_save_tool(core, input);
  return failed(fmt::format("Unknown tool {}", name));
}

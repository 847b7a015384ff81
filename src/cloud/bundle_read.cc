// The bundle's reader: the top-level document, the settings section and the records of the other
// sections, read straight from the text so that every fault names its line and column. Records come as
// objects (keys in any order, unknown keys skipped, a repeated key a fault) or as arrays of their values
// in declaration order.
#include <span>

#include <fmt/format.h>

#include "cloud/bundle.h"
#include "platform/json_cursor.h"
#include "storage/gateway_store.h"

namespace {
using Field = RecordField;
using Rule = FieldRule;

// Reads a value that may be null through the given JsonCursor member function. Null is tried
// first, since the reader behind the pointer expects a real value; it clears the target. After a
// fault the target keeps what it had.
template <class T>
ReadOr<void> put_optional(JsonCursor& c, ReadOr<T> (JsonCursor::*read)(), std::optional<T>& out) {
  if (c.take_null()) {
    out.reset();
    return {};
  }
  auto value = (c.*read)();
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

// This and the next helpers give the cursor's readers one shape, cursor and target in, so they can
// serve as record fields and also as the element reader of list(), as str does for an agent's
// priority.
ReadOr<void> str(JsonCursor& c, std::string& out) { return read_into(c.read_string(), out); }
ReadOr<void> i64(JsonCursor& c, std::int64_t& out) { return read_into(c.read_i64(), out); }
ReadOr<void> opt_str(JsonCursor& c, std::optional<std::string>& out) {
  return put_optional(c, &JsonCursor::read_string, out);
}
ReadOr<void> opt_i64(JsonCursor& c, std::optional<std::int64_t>& out) {
  return put_optional(c, &JsonCursor::read_i64, out);
}

// A list field: a JSON array (null is refused) whose elements `one` reads in order.
template <class T, class ReadOne>
ReadOr<void> list(JsonCursor& c, std::vector<T>& out, ReadOne&& one) {
  // Clearing first means the field is replaced, not extended, if the target already held elements.
  out.clear();
  return c.read_array([&](std::size_t) -> ReadOr<void> {
    T item{};
    // An element is added only once it is read whole. A fault ends the array at once and travels
    // up to read_bundle, which returns the fault and no bundle.
    if (auto read = one(c, item); !read) return read;
    out.push_back(std::move(item));
    return {};
  });
}

// The position in this table is the index that read_agent switches on, and also the place of the
// value when the record comes as an array. Inserting or moving an entry therefore means
// renumbering the cases.
constexpr Field kAgentFields[] = {{"id"},       {"name"},  {"description"}, {"instructions"},
                                  {"color"},    {"priority"}, {"permissionMode"}, {"workdir", Rule::Optional},
                                  {"sort"},     {"createdAt"}, {"updatedAt"}};
ReadOr<void> read_agent(JsonCursor& c, Agent& a) {
  return read_record(c, "Agent", kAgentFields, 11, [&](std::size_t i) -> ReadOr<void> {
    switch (i) {
      case 0: return str(c, a.id);
      case 1: return str(c, a.name);
      case 2: return str(c, a.description);
      case 3: return str(c, a.instructions);
      case 4: return str(c, a.color);
      case 5: return list(c, a.priority, str);
      case 6: return str(c, a.permission_mode);
      case 7: return opt_str(c, a.workdir);
      case 8: return i64(c, a.sort);
      case 9: return i64(c, a.created_at);
      // The default case stands for the last field. A field added after it needs this one to get
      // its own number first, or both would be read into updated_at.
      default: return i64(c, a.updated_at);
    }
  });
}

constexpr Field kSessionFields[] = {
    {"id"},     {"title"},     {"engine"},   {"model", Rule::Optional},    {"workdir", Rule::Optional},
    {"origin"}, {"originKey", Rule::Optional}, {"externalId", Rule::Optional}, {"permissionMode"},
    {"createdAt"}, {"updatedAt"}, {"agentId", Rule::Optional}};
ReadOr<void> read_session(JsonCursor& c, Session& s) {
  // Starting from defaults keeps a field that the record leaves out from carrying over an earlier
  // value.
  s = Session{};
  // The count passed is 11 while the table has 12 entries: it stops before agentId, the optional
  // last one. The schedule reader does the same with 15 of 16.
  return read_record(c, "Session", kSessionFields, 11, [&](std::size_t i) -> ReadOr<void> {
    switch (i) {
      case 0: return str(c, s.id);
      case 1: return str(c, s.title);
      case 2: return str(c, s.engine);
      case 3: return opt_str(c, s.model);
      case 4: return opt_str(c, s.workdir);
      case 5: return str(c, s.origin);
      case 6: return opt_str(c, s.origin_key);
      case 7: return opt_str(c, s.external_id);
      case 8: return str(c, s.permission_mode);
      case 9: return i64(c, s.created_at);
      case 10: return i64(c, s.updated_at);
      default: return opt_str(c, s.agent_id);
    }
  });
}

constexpr Field kScheduleFields[] = {
    {"id"},       {"name"},    {"prompt"},   {"kind"},
    {"intervalMin", Rule::Optional}, {"timeHhmm", Rule::Optional}, {"weekdays", Rule::Optional}, {"engine"},
    {"workdir", Rule::Optional},     {"deliver"}, {"enabled"},     {"lastRunAt", Rule::Optional},
    {"nextRunAt", Rule::Optional},   {"lastStatus", Rule::Optional}, {"createdAt"}, {"agentId", Rule::Optional}};
// Follows the pattern of read_session. The interval, time and weekdays are read separately, and
// nothing here checks that they suit the kind.
ReadOr<void> read_schedule(JsonCursor& c, Schedule& s) {
  s = Schedule{};
  return read_record(c, "Schedule", kScheduleFields, 15, [&](std::size_t i) -> ReadOr<void> {
    switch (i) {
      case 0: return str(c, s.id);
      case 1: return str(c, s.name);
      case 2: return str(c, s.prompt);
      case 3: return str(c, s.kind);
      case 4: return opt_i64(c, s.interval_min);
      case 5: return opt_str(c, s.time_hhmm);
      case 6: return opt_i64(c, s.weekdays);
      case 7: return str(c, s.engine);
      case 8: return opt_str(c, s.workdir);
      // deliver is kept as a JSON value; its inner shape is not judged here.
      case 9: return read_into(c.read_value(), s.deliver);
      case 10: return read_into(c.read_bool(), s.enabled);
      case 11: return opt_i64(c, s.last_run_at);
      case 12: return opt_i64(c, s.next_run_at);
      case 13: return opt_str(c, s.last_status);
      case 14: return i64(c, s.created_at);
      default: return opt_str(c, s.agent_id);
    }
  });
}

constexpr Field kAllowedFields[] = {{"platform"}, {"userId"}, {"display"}, {"addedAt"}};
// Does not reset its target, unlike read_session, and none of its fields is optional. list() hands
// it a newly made item for each element.
ReadOr<void> read_allowed(JsonCursor& c, AllowedUser& u) {
  return read_record(c, "AllowedUser", kAllowedFields, 4, [&](std::size_t i) -> ReadOr<void> {
    switch (i) {
      case 0: return str(c, u.platform);
      case 1: return str(c, u.user_id);
      case 2: return str(c, u.display);
      default: return i64(c, u.added_at);
    }
  });
}

constexpr Field kChatFields[] = {{"platform"}, {"chatId"}, {"title"}, {"lastSeen"}};
ReadOr<void> read_chat(JsonCursor& c, BotChat& chat) {
  return read_record(c, "BotChat", kChatFields, 4, [&](std::size_t i) -> ReadOr<void> {
    switch (i) {
      case 0: return str(c, chat.platform);
      case 1: return str(c, chat.chat_id);
      case 2: return str(c, chat.title);
      default: return i64(c, chat.last_seen);
    }
  });
}

constexpr Field kMemoryFields[] = {{"target"}, {"content"}, {"updatedAt"}};
ReadOr<void> read_memory(JsonCursor& c, MemoryEntry& m) {
  return read_record(c, "MemoryEntry", kMemoryFields, 3, [&](std::size_t i) -> ReadOr<void> {
    switch (i) {
      case 0: return str(c, m.target);
      case 1: return str(c, m.content);
      default: return i64(c, m.updated_at);
    }
  });
}

constexpr Field kSkillFields[] = {{"name"}, {"text"}, {"updatedAt"}};
// The record name given to read_record is "SkillEntry", which is not the name of the C++ type.
ReadOr<void> read_skill(JsonCursor& c, SkillBundleEntry& s) {
  return read_record(c, "SkillEntry", kSkillFields, 3, [&](std::size_t i) -> ReadOr<void> {
    switch (i) {
      case 0: return str(c, s.name);
      case 1: return str(c, s.text);
      default: return i64(c, s.updated_at);
    }
  });
}

constexpr Field kMessageFields[] = {{"role"}, {"content"}, {"payload", Rule::Optional}, {"createdAt"}};
ReadOr<void> read_message(JsonCursor& c, MessageEntry& m) {
  return read_record(c, "MessageEntry", kMessageFields, 4, [&](std::size_t i) -> ReadOr<void> {
    switch (i) {
      case 0: return str(c, m.role);
      case 1: return str(c, m.content);
      // A payload that is read goes into the tree and leaves payload_text unset, so a bundle
      // written again after reading takes the tree branch of message_entry_write. Null clears it
      // and is written back as null.
      case 2: return put_optional(c, &JsonCursor::read_value_any, m.payload);
      default: return i64(c, m.created_at);
    }
  });
}

constexpr Field kBotsFields[] = {{"allowed"}, {"chats"}};
// Both fields are plain lists, so inside a bots section null is refused for either; only the
// section as a whole may be null.
ReadOr<void> read_bots(JsonCursor& c, BotsEntry& b) {
  return read_record(c, "BotsEntry", kBotsFields, 2, [&](std::size_t i) -> ReadOr<void> {
    return i == 0 ? list(c, b.allowed, read_allowed) : list(c, b.chats, read_chat);
  });
}

constexpr Field kSessionEntryFields[] = {{"session"}, {"messages"}};
// Index 0 hands the cursor to read_session and index 1 reads the messages one by one, so a fault
// deep in a message stops the whole entry.
ReadOr<void> read_session_entry(JsonCursor& c, SessionEntry& s) {
  return read_record(c, "SessionEntry", kSessionEntryFields, 2, [&](std::size_t i) -> ReadOr<void> {
    return i == 0 ? read_session(c, s.session) : list(c, s.messages, read_message);
  });
}

// A knowledge file: exactly two strings, the name and the text.
ReadOr<void> read_knowledge_pair(JsonCursor& c, std::pair<std::string, std::string>& file) {
  // Counts the strings because a short array ends without a fault of its own. An array with just a
  // name gives "invalid length 1, expected a tuple of size 2", and a third element is refused as
  // soon as it is reached.
  std::size_t count = 0;
  auto read = c.read_array([&](std::size_t index) -> ReadOr<void> {
    if (index >= 2) return c.fail("trailing characters");
    ++count;
    return str(c, index == 0 ? file.first : file.second);
  });
  if (!read) return read;
  if (count < 2) return c.fail(fmt::format("invalid length {}, expected a tuple of size 2", count));
  return {};
}

// knowledge uses EmptyList, not Optional, as its target is a plain vector with no absent state.
// The count of 1 passed below covers only agent.
constexpr Field kAgentEntryFields[] = {{"agent"}, {"knowledge", Rule::EmptyList}};
ReadOr<void> read_agent_entry(JsonCursor& c, AgentEntry& a) {
  return read_record(c, "AgentEntry", kAgentEntryFields, 1, [&](std::size_t i) -> ReadOr<void> {
    return i == 0 ? read_agent(c, a.agent) : list(c, a.knowledge, read_knowledge_pair);
  });
}

// A list section: null is absent.
template <class T, class ReadOne>
ReadOr<void> list_section(JsonCursor& c, std::optional<std::vector<T>>& out, ReadOne&& one) {
  // Null and an empty array stay distinct: null leaves the section absent, while [] gives a
  // section that is present with no elements.
  if (c.take_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return list(c, *out, one);
}

// The names are free, so there is no field table. A repeated name writes to the same map entry,
// and the later value stays.
ReadOr<void> read_secrets(JsonCursor& c, std::optional<std::map<std::string, std::string>>& out) {
  if (c.take_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return c.read_object([&](const std::string& name) -> ReadOr<void> { return str(c, (*out)[name]); });
}

// The settings section, read by the settings document's own strict reader, with repeated keys refused
// everywhere but among the provider presets (where the later entry is kept).
ReadOr<void> read_config(JsonCursor& c, std::optional<AppConfig>& out) {
  if (c.take_null()) {
    out.reset();
    return {};
  }
  Json document;
  // An object is walked key by key so that a repeated key is caught before the tree would merge
  // it. Any other value is read whole and left for app_config_from_value to judge.
  if (c.peek() == '{') {
    document = Json::object();
    auto read = c.read_object([&](const std::string& key) -> ReadOr<void> {
      // This test must come before the reads below, because document[key] creates the key and
      // would make it look repeated.
      if (document.contains(key)) return c.fail(fmt::format("duplicate field `{}`", key));
      // Presets get their own loop without a test for repeats, so a second entry with the same id
      // overwrites the first. When providers is not an object, it takes the ordinary path below.
      if (key == "providers" && c.peek() == '{') {
        Json providers = Json::object();
        auto presets = c.read_object([&](const std::string& id) -> ReadOr<void> {
          return read_into(c.read_value(true), providers[id]);
        });
        if (!presets) return presets;
        document[key] = std::move(providers);
        return {};
      }
      return read_into(c.read_value(true), document[key]);
    });
    if (!read) return read;
  } else {
    auto read = c.read_value(true);
    if (!read) return std::unexpected(read.error());
    document = std::move(*read);
  }
  auto config = app_config_from_value(document);
  // The settings reader sees only the finished tree, so its fault is raised through the cursor
  // after the section has been read.
  if (!config) return c.fail(config.error());
  out = std::move(*config);
  return {};
}

ReadOr<Bundle> read_bundle(JsonCursor& c) {
  Bundle bundle;
  // The document itself must be an object; the array form that records allow is refused here.
  if (c.peek() != '{') return c.invalid_type("struct Bundle");
  std::vector<std::string> seen;
  // Sections may come in any order, and a key that does not occur leaves its member at the
  // default: version 0, a section absent. Nothing here demands a key or judges the version number.
  auto read = c.read_object([&](const std::string& key) -> ReadOr<void> {
    static constexpr std::string_view kKeys[] = {"version",   "createdAt", "config",   "memories", "skills",
                                                 "schedules", "bots",      "secrets",  "sessions", "agents"};
    // Unknown keys are skipped before the test for repeats, so they may occur more than once; a
    // known key may not.
    if (std::ranges::find(kKeys, key) == std::end(kKeys)) return c.skip_value();
    if (std::ranges::find(seen, key) != seen.end()) return c.fail(fmt::format("duplicate field `{}`", key));
    seen.push_back(key);
    if (key == "version") return read_into(c.read_u32(), bundle.version);
    if (key == "createdAt") return i64(c, bundle.created_at);
    if (key == "config") return read_config(c, bundle.config);
    if (key == "memories") return list_section(c, bundle.memories, read_memory);
    if (key == "skills") return list_section(c, bundle.skills, read_skill);
    if (key == "schedules") return list_section(c, bundle.schedules, read_schedule);
    if (key == "secrets") return read_secrets(c, bundle.secrets);
    if (key == "sessions") return list_section(c, bundle.sessions, read_session_entry);
    if (key == "agents") return list_section(c, bundle.agents, read_agent_entry);
    // Only "bots" is left at this point. A key added to kKeys needs its own branch above, or its
    // value would be read as the bots section.
    if (c.take_null()) {
      bundle.bots.reset();
      return {};
    }
    bundle.bots.emplace();
    return read_bots(c, *bundle.bots);
  });
  if (!read) return std::unexpected(read.error());
  // The document must end with its closing bracket, so a second value after it is a fault even
  // though the bundle was read whole.
  if (!c.at_end()) return c.fail("trailing characters");
  return bundle;
}
}  // namespace

// Runs the cursor over the whole text and turns its first fault into a VALIDATION_ERROR with the
// "Bundle is damaged" prefix. A caller gets either a complete Bundle or the error, never the
// sections read before the fault.
Result<Bundle> bundle_parse(std::string_view text) {
  JsonCursor cursor(text);
  auto bundle = read_bundle(cursor);
  if (!bundle) return fail("VALIDATION_ERROR", fmt::format("Bundle is damaged: {}", bundle.error()), 400);
  return std::move(*bundle);
}

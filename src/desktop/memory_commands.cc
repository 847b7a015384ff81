// Commands that list, write and delete the memories the agents keep.
#include "desktop/commands.h"
#include "platform/text.h"
#include "storage/agents_store.h"

namespace {
constexpr std::size_t kMemoryMaxChars = 600;
}  // namespace

Outcome cmd_memories_list(const Args& args) {
  AppCoreRef core = TRY(args.core());
  auto memories = db_memories_list(*core->db);
  if (!memories) return error_outcome(std::move(memories).error());
  OrderedJson list = OrderedJson::array();
  for (const MemoryRecord& m : *memories) list.push_back(memory_record_json(m));
  return list;
}

Outcome cmd_memory_save(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::optional<std::int64_t> id = TRY(args.optional<std::int64_t>("id"));
  const std::string target = TRY(args.required<std::string>("target"));
  const std::string content_arg = TRY(args.required<std::string>("content"));
  const std::string_view content = trim(content_arg);
  const std::size_t chars = char_count(content);
  if (chars == 0 || chars > kMemoryMaxChars) return command_fail("VALIDATION_ERROR", "Write 1 to 600 characters", 400);
  if (id) {
    auto updated = db_memory_update(*core->db, *id, content);
    if (!updated) return error_outcome(std::move(updated).error());
    return OrderedJson(nullptr);
  }
  auto inserted = db_memory_insert(*core->db, target == "user" ? "user" : "memory", content);
  if (!inserted) return error_outcome(std::move(inserted).error());
  return OrderedJson(nullptr);
}

Outcome cmd_memory_delete(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::int64_t id = TRY(args.required<std::int64_t>("id"));
  auto deleted = db_memory_delete(*core->db, id);
  if (!deleted) return error_outcome(std::move(deleted).error());
  return OrderedJson(nullptr);
}

// Commands that list, write and delete the memories the agents keep.
#include "desktop/commands.h"
#include "platform/text.h"
#include "storage/agents_store.h"

namespace {
// The refusal text in cmd_memory_save spells out 600 itself, so the two must change together.
constexpr std::size_t kMemoryMaxChars = 600;
}  // namespace

Outcome cmd_memories_list(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return list_outcome(db_memories_list(*core->db), memory_record_json);
}

Outcome cmd_memory_save(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::optional<std::int64_t> id = TRY(args.optional<std::int64_t>("id"));
  const std::string target = TRY(args.required<std::string>("target"));
  const std::string content_arg = TRY(args.required<std::string>("content"));
  // This is a view into content_arg, which must stay alive until the store call has run.
  const std::string_view content = trim(content_arg);
  const std::size_t chars = char_count(content);
  if (chars == 0 || chars > kMemoryMaxChars) return command_fail("VALIDATION_ERROR", "Write 1 to 600 characters", 400);
  // On an edit the target is still a required argument but is not passed on, so the memory keeps
  // the one it has.
  if (id) return null_outcome(db_memory_update(*core->db, *id, content));
  // Any target other than "user" is stored as "memory", not refused.
  return null_outcome(db_memory_insert(*core->db, target == "user" ? "user" : "memory", content));
}

Outcome cmd_memory_delete(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::int64_t id = TRY(args.required<std::int64_t>("id"));
  return null_outcome(db_memory_delete(*core->db, id));
}

#include "storage/settings_store.h"

#include "platform/kept_last.h"
#include "storage/config_normalize.h"

namespace {
constexpr std::string_view kConfigKey = "config";
}  // namespace

Result<std::optional<std::string>> settings_get_text(Db& db, std::string_view key) {
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(conn, "SELECT value FROM settings WHERE key = ?1"));
  stmt.bind(1, key);
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.text(0)));
}

Result<std::optional<Json>> settings_get(Db& db, std::string_view key) {
  const std::optional<std::string> text = TRY(settings_get_text(db, key));
  if (!text) return std::optional<Json>();
  return json_parse(*text);
}

Result<void> settings_put(Db& db, std::string_view key, const Json& value) {
  const std::string text = json_dump(value);
  auto conn = TRY(db_lock(db));
  auto stmt = TRY(Stmt::prepare(
      conn,
      "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  stmt.bind(1, key).bind(2, text);
  return stmt.run();
}

Result<AppConfig> config_load(Db& db) {
  // Every message and every turn loads the settings, while they change only when the user saves them:
  // the settings read from the last stored text are kept and given again while the text stays the same.
  // Never destroyed: loads may run while the program exits.
  static auto* kept = new KeptLast<std::optional<std::string>, AppConfig>();
  const std::optional<std::string> text = TRY(settings_get_text(db, kConfigKey));
  return kept->get(text, [&] {
    const std::optional<Json> stored = text ? json_parse(*text) : std::optional<Json>();
    return config_normalize(stored ? app_config_from_stored(*stored) : app_config_default());
  });
}

Result<void> config_save(Db& db, const AppConfig& config) {
  return settings_put(db, kConfigKey, app_config_to_value(config));
}

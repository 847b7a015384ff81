#include "storage/settings_store.h"

#include <mutex>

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
  struct Loaded {
    std::mutex mu;
    std::optional<std::string> text;  // guarded by mu
    AppConfig config;                 // guarded by mu
    bool valid = false;               // guarded by mu
  };
  static auto* last = new Loaded();  // never destroyed: loads may run while the program exits
  std::optional<std::string> text = TRY(settings_get_text(db, kConfigKey));
  {
    std::lock_guard hold(last->mu);
    if (last->valid && last->text == text) return last->config;
  }
  const std::optional<Json> stored = text ? json_parse(*text) : std::optional<Json>();
  AppConfig config = config_normalize(stored ? app_config_from_stored(*stored) : app_config_default());
  std::lock_guard hold(last->mu);
  last->text = std::move(text);
  last->config = config;
  last->valid = true;
  return config;
}

Result<void> config_save(Db& db, const AppConfig& config) {
  return settings_put(db, kConfigKey, app_config_to_value(config));
}

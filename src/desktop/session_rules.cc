/*
 * Turns optional text from a caller into a value ready for use: a bad folder is reported as an
 * error, while a bad model or mode is quietly replaced.
 */
#include "desktop/session_rules.h"

#include <filesystem>
#include <system_error>

#include "platform/text.h"
#include "storage/config_rules.h"

Result<std::optional<std::string>> workdir_check(const std::optional<std::string>& workdir) {
  if (!workdir) return std::optional<std::string>();
  std::string folder(trim(*workdir));
  if (folder.empty()) return std::optional<std::string>();
  std::error_code ec;
  // With an error code passed in, a path that cannot be examined counts as no folder instead of
  // throwing.
  if (!std::filesystem::is_directory(folder, ec)) return fail("VALIDATION_ERROR", "That folder does not exist", 400);
  return std::optional<std::string>(std::move(folder));
}

std::optional<std::string> model_rule(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  std::string_view text = trim(*model);
  // Emptiness is tested first because front() on an empty view is undefined.
  if (text.empty() || text.size() > 100 || text.front() == '-') return std::nullopt;
  return std::string(text);
}

std::string permission_mode_rule(std::string_view mode, std::string_view fallback) {
  if (permission_mode_known(mode)) return std::string(mode);
  return std::string(fallback);
}

/*
 * Builds CommandError records and turns them into JSON. The errno and poisoned-lock conversions go
 * through command_error_internal, which itself uses command_error_from_strs, so their code and
 * status are set in one place.
 */
#include "platform/result.h"

#include <cstring>

CommandError command_error_from_strs(std::string_view code, std::string_view message,
                                     std::uint16_t status) {
  return CommandError{std::string(message), std::string(code), std::nullopt, status};
}

CommandError command_error_internal(std::string_view message) {
  return command_error_from_strs("INTERNAL", message, 500);
}

CommandError command_error_from_errno(int err) {
  char buf[256];
  // This relies on the GNU strerror_r, which returns the text and may leave buf untouched.
  const char* text = strerror_r(err, buf, sizeof buf);
  return command_error_internal(std::string(text) + " (os error " + std::to_string(err) + ")");
}

CommandError command_error_from_poison() { return command_error_internal(kPoisonedLockMessage); }

nlohmann::json command_error_to_json(CommandError error) {
  nlohmann::json out = nlohmann::json::object();
  // The record was taken by value, so its parts can be moved out.
  out["message"] = std::move(error.message);
  out["code"] = error.code ? nlohmann::json(std::move(*error.code)) : nlohmann::json(nullptr);
  out["status"] = error.status ? nlohmann::json(*error.status) : nlohmann::json(nullptr);
  out["details"] = error.details ? std::move(*error.details) : nlohmann::json(nullptr);
  return out;
}

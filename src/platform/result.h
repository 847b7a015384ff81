// The one error record of every command, tool and storage call, and the Result type that carries it.
//
// Every fallible operation returns Result<T>; nothing is thrown across a command, a tool, a task or a
// thread. Library exceptions are caught where the library is called and turned into a CommandError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct CommandError {
  std::string message;              // shown to the user, or the wrapped lower-layer error's own text
  std::optional<std::string> code;  // "VALIDATION_ERROR", "NOT_FOUND", ...
  std::optional<nlohmann::json> details;
  std::optional<std::uint16_t> status;  // HTTP-like
};

template <class T>
using Result = std::expected<T, CommandError>;

// Propagates the error of a Result, else yields its value: `auto row = TRY(db_session_get(db, id));`
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& try_result_ = (expr);                                    \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                 \
  })

CommandError command_error_from_strs(std::string_view code, std::string_view message, std::uint16_t status);
// Code "INTERNAL", status 500: the conversions of database, file, JSON, URL and random-source errors all
// come here with the failing layer's own wording.
CommandError command_error_internal(std::string_view message);
CommandError command_error_from_errno(int err);
CommandError command_error_from_poison();

inline constexpr std::string_view kPoisonedLockMessage = "poisoned lock: another task failed inside";

// {"code", "details", "message", "status"}: all four keys always present, null where absent.
nlohmann::json command_error_to_json(CommandError error);

// Shorthand for the failing branch of a Result-returning function.
inline std::unexpected<CommandError> fail(std::string_view code, std::string_view message,
                                          std::uint16_t status) {
  return std::unexpected(command_error_from_strs(code, message, status));
}
inline std::unexpected<CommandError> fail_internal(std::string_view message) {
  return std::unexpected(command_error_internal(message));
}

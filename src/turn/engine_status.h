// Which engines can answer a turn: the two command-line programs (found, version, signed in), the stored
// keys, the sign-in to the maker's service, and per provider preset its key and whether a local model
// server answers. Nothing a probe fails to learn is an error; it reads as false or null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "platform/json.h"

struct CliStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<bool> logged_in;
};

OrderedJson cli_status_json(const CliStatus& status);
// Runs "--version" and the program's sign-in status command, each bounded by 15 seconds.
CliStatus cli_probe(std::string_view name, const std::optional<std::string>& configured);
// The "loggedIn" boolean of the one JSON object between the first "{" and the last "}".
std::optional<bool> cli_login_json(std::string_view text);
// false for "not logged in", true for "logged in" (any letter case), else none.
std::optional<bool> cli_login_text(std::string_view text);
// The whole answer of the engines_status command.
[[nodiscard]] Result<OrderedJson> engines_status(AppCore& core);

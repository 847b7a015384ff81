// The options of the dialog plugin's open and save commands, as the page sends them, and the shape of
// their answers. Reading is separate from showing so that the rules can be checked without a display.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/command_args.h"

enum class DialogKind { Open, Save };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the leading "."; "*" for any
};

struct DialogRequest {
  DialogKind kind = DialogKind::Open;
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a folder to start in, or a file (its name proposed on save)
  bool directory = false;                   // open only: pick folders
  bool multiple = false;                    // open only: pick several
  bool can_create_directories = true;
  std::vector<DialogFilter> filters;
};

// Reads {"options": {...}}; a missing options object or a field of the wrong type refuses the call with
// the invalid-args text.
std::expected<DialogRequest, OrderedJson> dialog_request_read(DialogKind kind, const Json& args);

// The chosen paths as the page expects them: null when nothing was chosen, one path, or a list of paths
// when several were asked for.
OrderedJson dialog_answer(const DialogRequest& request, const std::vector<std::string>& paths);

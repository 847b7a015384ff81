/*
 * Turns the page's dialog options into a DialogRequest, and the chosen paths into the page's
 * answer. dialog_request_read gets the options object through Args and its members through field
 * and filters_read; those give bare reasons, to which fail_on adds the member name before
 * Args::refusal wraps the whole. dialog_answer relies on the request's `multiple` flag to choose
 * between one path and a list.
 */
#include "desktop/dialog_options.h"

#include <fmt/format.h>

namespace {
// Missing and null both give an empty optional, so only a value of the wrong type is an error.
template <class T>
std::expected<std::optional<T>, std::string> field(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end()) return std::optional<T>();
  return ArgReader<std::optional<T>>::read(*it);
}

std::expected<std::vector<DialogFilter>, std::string> filters_read(const Json& options) {
  std::vector<DialogFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(json_invalid_type(*it, "a sequence"));
  for (const Json& item : *it) {
    if (!item.is_object()) return std::unexpected(json_invalid_type(item, "struct DialogFilter"));
    auto name = field<std::string>(item, "name");
    if (!name) return std::unexpected(std::move(name).error());
    auto extensions = field<std::vector<std::string>>(item, "extensions");
    if (!extensions) return std::unexpected(std::move(extensions).error());
    // A filter lacking a member is kept, with an empty name or an empty extension list.
    out.push_back(DialogFilter{name->value_or(""), extensions->value_or(std::vector<std::string>{})});
  }
  return out;
}
}  // namespace

std::expected<DialogRequest, OrderedJson> dialog_request_read(DialogKind kind, const Json& args) {
  const std::string_view command = kind == DialogKind::Open ? "open" : "save";
  // Reading options never asks for the core, so none is given.
  Args reader(command, args, nullptr);
  const Json* options = TRY(reader.raw("options"));
  if (!options->is_object())
    return std::unexpected(reader.refusal("options", json_invalid_type(*options, "struct DialogOptions")));

  DialogRequest request;
  request.kind = kind;
  auto fail_on = [&](const char* key, const std::string& why) {
    return std::unexpected(reader.refusal("options", fmt::format("{}: {}", key, why)));
  };
  // The members are read in a fixed order, and the first bad one is the one reported.
  auto title = field<std::string>(*options, "title");
  if (!title) return fail_on("title", title.error());
  auto default_path = field<std::string>(*options, "defaultPath");
  if (!default_path) return fail_on("defaultPath", default_path.error());
  auto directory = field<bool>(*options, "directory");
  if (!directory) return fail_on("directory", directory.error());
  auto multiple = field<bool>(*options, "multiple");
  if (!multiple) return fail_on("multiple", multiple.error());
  auto create = field<bool>(*options, "canCreateDirectories");
  if (!create) return fail_on("canCreateDirectories", create.error());
  auto filters = filters_read(*options);
  if (!filters) return fail_on("filters", filters.error());

  request.title = std::move(*title);
  request.default_path = std::move(*default_path);
  // For a save, both flags are still type-checked above and then forced to false: "multiple": true
  // is dropped, "multiple": "yes" is refused.
  request.directory = kind == DialogKind::Open && directory->value_or(false);
  request.multiple = kind == DialogKind::Open && multiple->value_or(false);
  request.can_create_directories = create->value_or(true);
  request.filters = std::move(*filters);
  return request;
}

OrderedJson dialog_answer(const DialogRequest& request, const std::vector<std::string>& paths) {
  // Tested before `multiple`, so that an empty multiple choice answers null and not [].
  if (paths.empty()) return nullptr;
  // A single path is still a list here: ["/a"].
  if (request.multiple) return OrderedJson(paths);
  return paths.front();
}

/*
 * Reads each command's arguments, calls the tool function behind it and turns the result into JSON
 * or an error. An argument that TRY cannot read ends the command before that function is called.
 */
#include "desktop/tool_commands.h"

#include "tools/media_files.h"
#include "tools/tools_status.h"

Outcome cmd_tools_status(const Args& args) {
  AppCoreRef core = TRY(args.core());
  auto status = tools_status_async(*core);
  if (!status) return error_outcome(std::move(status).error());
  return tools_status_json(*status);
}

Outcome cmd_tool_test(const Args& args) {
  AppCoreRef core = TRY(args.core());
  std::string kind = TRY(args.required<std::string>("kind"));
  std::optional<std::string> text = TRY(args.optional<std::string>("text"));
  auto result = tool_test(*core, kind, text);
  if (!result) return error_outcome(std::move(result).error());
  return tool_test_result_json(*result);
}

Outcome cmd_media_read(const Args& args) {
  AppCoreRef core = TRY(args.core());
  std::string path = TRY(args.required<std::string>("path"));
  auto url = media_read_data_url(path, core->workspace_dir);
  // The reader's error supplies only the message; the code and the 404 are the same for every
  // failure.
  if (!url) return error_outcome(command_error_from_strs("MEDIA_UNAVAILABLE", url.error(), 404));
  return OrderedJson(std::move(*url));
}

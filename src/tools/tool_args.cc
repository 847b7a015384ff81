#include "tools/tool_args.h"

ToolOutput tool_error_output(std::string text) { return ToolOutput{std::move(text), true}; }

ToolOutput tool_output_from(ToolText text) {
  if (text) return ToolOutput{std::move(*text), false};
  return tool_error_output(std::move(text).error());
}

// The tool executor's steps beyond the seam in tools.h: the options a caller (or a test) may change.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tools/tools.h"

// Asks the user to approve one call; true only when approved. `detail` is the whole of what the call acts
// on, for the part the one-line text cannot hold.
using ApprovalAsk = std::function<bool(AppCore& core, const RunContext& ctx, std::string_view tool,
                                       std::string_view text, std::string_view detail)>;

struct ToolExecOptions {
  ApprovalAsk ask;  // empty: approval_wait
};

ToolOutput tool_execute_with(AppCore& core, const RunContext& ctx, const ToolCall& call, const ToolExecOptions& options);

// The six browser tools: open, read, click, type, screenshot and close, on the one shared browser.
//
// Each call holds the browser slot's permit from start to end, except while a click or a typing waits for
// its approval; the element is then described again before it is acted on, and the call is refused when
// it is no longer the element that was approved.
#pragma once

#include <string_view>

#include "app/app_core.h"
#include "platform/json.h"
#include "runs/run_context.h"
#include "storage/app_config.h"
#include "tools/tool_executor.h"
#include "tools/tools.h"

// Runs one browser tool; never fails otherwise than with an output whose is_error is set. `ask` replaces
// approval_wait when set (tests).
ToolOutput browser_tool_run(std::string_view name, AppCore& core, const RunContext& ctx, const ToolsConfig& tools,
                            const Json& input, const ApprovalAsk& ask = {});

// The eight agent tools, with which a model keeps memories and skills, searches earlier conversations,
// manages schedules and writes to the user's paired chats. They belong to no category and read no paths;
// what they do depends only on the call and the stored state.
#pragma once

#include <string_view>

#include "app/app_core.h"
#include "platform/cancel.h"
#include "tools/tools.h"

bool agent_tool_name(std::string_view name);
// Carries out one call; every failure is an output with is_error set. `run` is the token of the run the
// call belongs to (none outside a run): what waits, waits under it.
ToolOutput agent_tool_execute(AppCore& core, std::string_view name, const Json& input, const Cancel* run = nullptr);
// Whether a memory's content holds something that looks like a secret (a key prefix, a password line...).
bool memory_looks_secret(std::string_view content);

// Asking the user whether a tool call may run, and delivering the answer.
#pragma once

#include <string_view>

#include "engine/run_context.h"
#include "storage/app_core.h"

// Asks through an "approval" step and waits for the answer, the run's cancellation or 600 seconds;
// true only when the user approved. An unattended run answers false at once without asking.
bool approval_wait(AppCore& core, const RunContext& ctx, std::string_view tool, std::string_view summary);
// Hands the answer to the waiting approval; false when nothing with that id is waiting.
bool approval_answer_send(AppCore& core, std::string_view approval_id, bool approved);

// The start-up task: the work that runs once, in the background, right after the setup step. For now it
// starts the local MCP server and publishes its endpoint, then restores the sign-in; the bots join it later.
#pragma once

#include "app/app_core.h"

// Starts the task; a failure to start it is dropped (the program runs on without the local server).
void startup_task_start(const AppCoreRef& core);
// The task's body, run on the calling thread.
void startup_task(const AppCoreRef& core);

// The start-up task and its steps.
#include "desktop/startup_task.h"

#include "cloud/account_seam.h"
#include "gateway/bot_lifecycle.h"
#include "mcp/local_mcp_server.h"
#include "platform/task.h"

void startup_task(const AppCoreRef& core) {
  // A server that cannot start leaves the endpoint empty; the engines then run without it. It stops with
  // the other background work when the application exits.
  if (auto endpoint = mcp_local_start(core, &core->background)) core->local_mcp.set(std::move(*endpoint));
  // The user signed in when the application last ran comes back before the bots, whose messages are
  // charged to them; the answer itself is not needed here.
  (void)session_restore(*core);
  gateway_start_enabled(core);
}

void startup_task_start(const AppCoreRef& core) {
  (void)task_spawn("startup", [core] { startup_task(core); });
}

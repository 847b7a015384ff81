#include "desktop/app_exit.h"

#include "tools/background_shell.h"

// The one browser session arrives with the browser tools; until it is linked in, a weak reference lets
// this step run without it (a browser that was never built has nothing to clean up).
[[gnu::weak]] void browser_session_kill_if_idle();

void app_exit_cleanup() {
  if (browser_session_kill_if_idle) browser_session_kill_if_idle();
  background_processes_kill_all();
}

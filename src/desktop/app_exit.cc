#include "desktop/app_exit.h"

// The browser slot and the background-process registry belong to the tool layer, which may be absent from
// a build (the headless harness of an early tree, say). Weak references let this step run whatever is
// linked: what is not linked in has nothing to clean up.
[[gnu::weak]] void browser_session_kill_if_idle();
[[gnu::weak]] void background_processes_kill_all();

void app_exit_cleanup() {
  if (browser_session_kill_if_idle) browser_session_kill_if_idle();
  if (background_processes_kill_all) background_processes_kill_all();
}

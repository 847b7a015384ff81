#include "desktop/app_exit.h"

#include "tools/background_shell.h"
#include "tools/browser_session.h"

void app_exit_cleanup() {
  browser_kill_all_at_exit();
  background_processes_kill_all();
}

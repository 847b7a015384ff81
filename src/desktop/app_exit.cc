#include "desktop/app_exit.h"

#include "platform/child_groups.h"
#include "signal/signal_daemon.h"
#include "tools/background_shell.h"
#include "tools/browser_session.h"

void app_exit_cleanup() {
  browser_kill_all_at_exit();
  background_processes_kill_all();
  // A device-link daemon that was never finished stays registered; it ends with the program.
  signal_daemon_stop_at_exit();
  // Whatever any child left running, however it detached, ends with the program.
  child_tags_kill_all();
  // Also what hid or dropped its mark: the program is the subreaper of all it starts, so every process
  // left below it came from there (applications opened for the user excepted).
  child_descendants_kill_all();
}

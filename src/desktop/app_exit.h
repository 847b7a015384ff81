// What the application does at its final exit, whoever shows it. It never waits for a lock: every browser
// the program started is killed even while a tool call is using it (a browser left behind would keep the
// user's sign-ins behind an open debugging port), and a poisoned registry is skipped. Bots, loops, servers
// and runs simply end with the process.
#pragma once

// Kills every browser the program started, then fires the cancellation of every background
// shell process (each one's waiter then kills its child), then kills the signal-cli daemon unless a
// start or stop holds its registry right then; last, kills every process that a child of the program
// left running (child_groups.h).
void app_exit_cleanup();

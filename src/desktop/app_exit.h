// What the application does at its final exit, whoever shows it. It never waits: a browser that a tool
// call is using is left alone, and a poisoned registry is skipped. Bots, loops, servers and runs simply
// end with the process.
#pragma once

// Kills the shared browser when no tool call holds it, then fires the cancellation of every background
// shell process (each one's waiter then kills its child).
void app_exit_cleanup();

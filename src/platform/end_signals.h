// The signals that ask the program to end: SIGTERM (a logout, a task manager's "End", a service
// manager's stop), SIGHUP (the terminal closed) and SIGINT (Ctrl-C). The program ends on them as on a
// Quit: its exit clean-up runs (background shells, engines, the browser and whatever they left running
// end with it), and only then does the process end, by the same signal, so that whoever started it sees
// why. A signal that comes while the clean-up runs changes nothing: the clean-up finishes.
#pragma once

#include <signal.h>

#include <array>

inline constexpr std::array<int, 3> kEndSignals = {SIGTERM, SIGHUP, SIGINT};

// From now on an end signal is only noted (the first one is kept); the caller looks with
// `end_signal_received` and ends the program itself. For a program without a GLib main loop; the handler
// is async-signal-safe and is reset in children by their exec.
void end_signals_catch();
// Notes an end signal caught some other way (a GLib main loop's signal source). Any thread.
void end_signal_note(int sig);
// The first end signal noted; 0 while none came. Any thread.
int end_signal_received();
// Ends the process by `sig` with the signal's default action, standard output and error flushed first.
[[noreturn]] void end_by_signal(int sig);

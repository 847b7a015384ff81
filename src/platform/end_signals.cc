#include "platform/end_signals.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free, "noted from a signal handler");

void on_end_signal(int sig) { end_signal_note(sig); }
}  // namespace

void end_signals_catch() {
  struct sigaction action{};
  action.sa_handler = on_end_signal;
  // Reads and writes of other threads go on: the program ends when its own loop sees the note.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kEndSignals) ::sigaction(sig, &action, nullptr);
}

void end_signal_note(int sig) {
  int none = 0;
  (void)g_received.compare_exchange_strong(none, sig);
}

int end_signal_received() { return g_received.load(); }

void end_by_signal(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Not reached for the end signals; the shell's way of telling a signal's end otherwise.
  std::_Exit(128 + sig);
}

// Writing to a socket, pipe or TLS connection whose other end has gone raises SIGPIPE, and its default
// action ends the whole program: one mail server that drops an idle session would take the window, the
// tray, every bot and every run with it. A write to a vanished peer must fail with EPIPE instead, which
// every caller already reports as a lost connection.
//
// Two layers, since not every write is ours to flag: the program's entry points ignore the signal for the
// whole process (which also covers the libraries' own writes: libcurl, GLib, WebKit), and the code that
// writes through a library that cannot be told MSG_NOSIGNAL (OpenSSL's socket BIO, plain write() on a
// child's pipe) holds a BrokenPipeShield, so that it stays safe in any process that links it.
#pragma once

#include <signal.h>

// Sets SIGPIPE to be ignored for the whole process. Call first thing in main(), before any thread starts.
// Children started through the process layer get the default action back before their exec.
void broken_pipe_signal_ignore();

// While it lives, a SIGPIPE this thread raises is held instead of delivered; when it ends, a SIGPIPE
// raised meanwhile is discarded and the thread's signal mask is restored. One thread's shield never
// changes another thread's signals.
class BrokenPipeShield {
 public:
  BrokenPipeShield();
  ~BrokenPipeShield();
  BrokenPipeShield(const BrokenPipeShield&) = delete;
  BrokenPipeShield& operator=(const BrokenPipeShield&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;  // a SIGPIPE already waited for this thread before the shield: it is left alone
};

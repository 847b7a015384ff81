#include "platform/broken_pipe.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

void broken_pipe_signal_ignore() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

namespace {
sigset_t pipe_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool pipe_signal_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}
}  // namespace

BrokenPipeShield::BrokenPipeShield() {
  const sigset_t set = pipe_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  // Only when the signal was blocked already can one be pending here; that one is not ours to discard.
  was_pending_ = sigismember(&old_, SIGPIPE) == 1 && pipe_signal_pending();
}

BrokenPipeShield::~BrokenPipeShield() {
  if (!was_pending_) {
    // The signal a failed write raised is directed at this thread: taking it here keeps it from being
    // delivered once the mask is restored.
    const sigset_t set = pipe_signal_set();
    const timespec zero{0, 0};
    const int saved = errno;
    while (pipe_signal_pending() && ::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    errno = saved;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

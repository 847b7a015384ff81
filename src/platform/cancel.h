// Cancel: the one cancellation token of the program.
//
// A run, a bot message, a schedule run or a server connection owns a Cancel; whatever blocks on its behalf
// (an HTTP transfer, a child's poll loop, an approval wait, a socket) either waits on the token with a
// deadline or registers a callback that wakes it, so that cancelling takes effect within milliseconds.
//
// A Cancel is a cheap copyable handle: every copy shares one state, and cancelling any copy cancels all of
// them. A child token is cancelled with its parent, never the reverse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

struct CancelState;

// Keeps a callback registered with a Cancel; destroying it unregisters the callback. When the callback is
// running on another thread right then, destruction waits for it to return, so whatever the callback
// touches may be freed as soon as the registration is gone. (Destroying it from inside its own callback
// does not wait.)
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now (same as destruction).
  void reset();

 private:
  friend class Cancel;
  CancelRegistration(std::shared_ptr<CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<CancelState> state_;
  std::uint64_t id_ = 0;
};

class Cancel {
 public:
  // A fresh token, not cancelled.
  Cancel();

  // Cancels the token (once; later calls do nothing). Wakes every wait_for and runs every registered
  // callback on this thread, outside any lock.
  void cancel() const;
  bool cancelled() const;

  // Waits until the token is cancelled or the time has passed; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // Registers a callback run once when the token is cancelled, at once (on this thread) when it already is.
  // The callback must be quick and must not throw.
  CancelRegistration on_cancel(std::function<void()> callback) const;

  // A new token cancelled when this one is (and at once when this one already is); cancelling the child
  // leaves this token alone.
  Cancel child() const;

 private:
  explicit Cancel(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancelState> state_;
};

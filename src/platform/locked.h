// A value behind a mutex that answers the poisoned-lock error once a holder failed while holding it.
//
// A holder "fails" when an exception unwinds through its guard; from then on every lock() answers
// "INTERNAL" 500 "poisoned lock: another task failed inside", as the shared state of the application
// must never be used half-changed. Guards are held around one statement or one map operation.
#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/result.h"

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), unwinding_(other.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
      owner_->mu_.unlock();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Locked;
    explicit Guard(Locked* owner) : owner_(owner), unwinding_(std::uncaught_exceptions()) {}
    Locked* owner_;
    int unwinding_;
  };

  Locked() = default;
  template <class... Args>
  explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  [[nodiscard]] Result<Guard> lock() {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      return std::unexpected(command_error_from_poison());
    }
    return Guard(this);
  }

  // For a holder that waits for something outside the program (another program's lock on a file): lets
  // the lock go for `pause`, so that others waiting for it go first, then takes it again. The caller holds
  // the lock and touches nothing behind it across the call.
  void pause_unlocked(std::chrono::milliseconds pause) {
    mu_.unlock();
    std::this_thread::sleep_for(pause);
    mu_.lock();
  }

  // Marks the lock unusable for good; for tests of the poisoned path.
  void poison_for_test() {
    std::lock_guard hold(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;                // guarded by mu_
};

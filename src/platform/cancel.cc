#include "platform/cancel.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

struct CancelState {
  std::mutex mu;
  std::condition_variable cancelled_cv;  // wait_for sleeps here
  std::condition_variable callback_done_cv;  // a registration being destroyed waits here for its callback
  std::atomic<bool> cancelled{false};        // written under mu, read without it
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::uint64_t next_id = 1;                                 // guarded by mu
  std::uint64_t running_id = 0;            // guarded by mu: the callback the cancelling thread runs now
  std::thread::id running_thread;          // guarded by mu
  // A child token's hold on its parent; released with the child's state.
  CancelRegistration parent_link;
};

namespace {

void run_callback(std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cancel callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "cancel callback failed\n");
  }
}

}  // namespace

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0 && state_->running_id == id_ &&
        state_->running_thread != std::this_thread::get_id()) {
      state_->callback_done_cv.wait(lock, [&] { return state_->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Cancel::Cancel() : state_(std::make_shared<CancelState>()) {}

void Cancel::cancel() const {
  std::unique_lock lock(state_->mu);
  if (state_->cancelled.load()) return;
  state_->cancelled.store(true);
  state_->cancelled_cv.notify_all();
  // One callback at a time leaves the map before it runs, so a registration destroyed meanwhile either
  // finds its callback still in the map or knows to wait for it.
  while (!state_->callbacks.empty()) {
    auto node = state_->callbacks.extract(state_->callbacks.begin());
    state_->running_id = node.key();
    state_->running_thread = std::this_thread::get_id();
    lock.unlock();
    run_callback(node.mapped());
    node.mapped() = nullptr;  // what it captured goes before its registration may return
    lock.lock();
    state_->running_id = 0;
    state_->callback_done_cv.notify_all();
  }
}

bool Cancel::cancelled() const { return state_->cancelled.load(); }

bool Cancel::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cancelled_cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

CancelRegistration Cancel::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  run_callback(callback);
  return CancelRegistration();
}

Cancel Cancel::child() const {
  Cancel child;
  std::weak_ptr<CancelState> weak = child.state_;
  child.state_->parent_link = on_cancel([weak] {
    if (auto state = weak.lock()) Cancel(std::move(state)).cancel();
  });
  return child;
}

// A guard for tests of calls that must not block on a named pipe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

// Stands by while a call runs that must not block on a pipe. Should the call still be running after a long
// grace, the watchdog opens the pipe's other end (both ways) so the call returns and the test ends, failing,
// instead of hanging; `rescued` tells whether it had to.
class PipeWatchdog {
 public:
  explicit PipeWatchdog(std::filesystem::path pipe) : pipe_(std::move(pipe)), thread_([this] { watch(); }) {}
  ~PipeWatchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool rescued() const { return rescued_; }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; })) return;
    rescued_ = true;
    const int reader = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK);
    wake_.wait(lock, [&] { return done_; });
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
  }
  std::filesystem::path pipe_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> rescued_{false};
  std::thread thread_;
};

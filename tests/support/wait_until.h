// Waiting in tests and benchmarks for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Asks `done` every 25 ms until it holds or `limit` has passed; its last answer.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// The value made for the last key asked for, given again while callers keep asking with an equal key:
// for work that every message or run repeats on inputs that change only when the user changes a setting.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

template <class Key, class Value>
class KeptLast {
 public:
  // The kept value when `key` equals the last key, else make() kept for `key`. The value is made outside
  // the lock: two first callers may both make it, and either result is kept.
  template <class Make>
  Value get(const Key& key, Make&& make) {
    {
      std::lock_guard hold(mu_);
      if (key_ && *key_ == key) return value_;
    }
    Value value = std::forward<Make>(make)();
    std::lock_guard hold(mu_);
    key_ = key;
    value_ = value;
    return value;
  }

 private:
  std::mutex mu_;
  std::optional<Key> key_;  // guarded by mu_
  Value value_{};           // guarded by mu_
};

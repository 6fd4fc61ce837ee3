// Collecting what callbacks deliver on other threads, and waiting for it with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace streams_test {

template <typename T>
class Collector {
 public:
  void add(T v) {
    // Notified under the lock: a waiter that sees the last item may destroy the collector at
    // once, which must not happen while this thread is still inside notify_all.
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // True once at least n items arrived (within the timeout).
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  std::vector<T> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Polls the captured log until `message` appears `times` times.
inline bool wait_logged(const std::string& message, int times = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int n = 0;
    for (const auto& m : orvik::testing::captured_messages())
      if (m == message) ++n;
    if (n >= times) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline int count_logged(const std::string& message, std::string_view target = {}) {
  int n = 0;
  for (const auto& m : orvik::testing::captured_messages(target))
    if (m == message) ++n;
  return n;
}

}  // namespace streams_test

// Test helper: runs a coroutine to completion on a process-wide test runtime and gives its value.
#pragma once

#include <future>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace orvik::testing {

// Never destroyed: tasks of a test may still run while the program exits.
inline runtime::Runtime& test_runtime() {
  static auto* rt = new runtime::Runtime("test", 4, 2);
  return *rt;
}

template <typename T>
T run(asio::awaitable<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  test_runtime().spawn([](asio::awaitable<T> task, std::promise<T>& done) -> asio::awaitable<void> {
    // The value is named before it is handed on: g++ 12 destroys a temporary inside a
    // co_await expression twice.
    T v = co_await std::move(task);
    done.set_value(std::move(v));
  }(std::move(task), done));
  return fut.get();
}

inline void run(asio::awaitable<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  test_runtime().spawn([](asio::awaitable<void> task, std::promise<void>& done) -> asio::awaitable<void> {
    co_await std::move(task);
    done.set_value();
  }(std::move(task), done));
  fut.get();
}

}  // namespace orvik::testing

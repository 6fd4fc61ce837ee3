/*
 * Checks that a Runtime runs spawned coroutines on its own workers, moves blocking work to another
 * thread, and survives a task that throws. Each test hands its result back through a promise on
 * the test's stack, and waiting on the future keeps that promise alive while the coroutine uses
 * it.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <thread>

#include "runtime/runtime.hpp"

namespace {

using orvik::runtime::Runtime;

// Coroutine lambdas take what they use as parameters: captures would dangle once the
// temporary lambda object is gone.

TEST(Runtime, SpawnedTasksRunOnWorkersThatKnowTheirRuntime) {
  Runtime rt("test", 2, 1);
  std::promise<Runtime*> seen;
  rt.spawn([](std::promise<Runtime*>& seen) -> asio::awaitable<void> {
    // The timer makes the coroutine suspend, so current() is checked after a resume.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    seen.set_value(Runtime::current());
  }(seen));
  EXPECT_EQ(seen.get_future().get(), &rt);
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, RunBlockingResumesAfterTheWorkOnAnotherThread) {
  Runtime rt("test", 1, 1);
  std::promise<bool> done;
  rt.spawn([](Runtime& rt, std::promise<bool>& done) -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    co_await rt.run_blocking([&worker] { worker = std::this_thread::get_id(); });
    done.set_value(worker != caller && Runtime::current() == &rt);
  }(rt, done));
  EXPECT_TRUE(done.get_future().get());
}

TEST(Runtime, ATaskThatThrowsDoesNotStopTheRuntime) {
  Runtime rt("test", 1, 1);
  rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine; without it the exception would leave the
    // call itself, before spawn.
    co_return;
  }());
  std::promise<int> later;
  rt.spawn([](std::promise<int>& later) -> asio::awaitable<void> {
    later.set_value(7);
    co_return;
  }(later));
  EXPECT_EQ(later.get_future().get(), 7);
}

}  // namespace

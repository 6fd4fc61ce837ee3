#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task_strand.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::runtime::make_task_strand;
using orvik::runtime::Runtime;

// Handlers queued on a strand while it runs are run by the invoker's re-post; that re-post
// stays on the thread that ran the batch instead of waking another worker for it. Any worker
// may run the strand, but each batch and its follow-up share a thread, and order holds.
TEST(TaskStrand, HandlersQueuedDuringABatchRunOnTheSameThreadInOrder) {
  Runtime rt("t", 4, 1);
  constexpr int kRounds = 300;
  int moved = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto strand = make_task_strand(rt.context());
    std::promise<void> done;
    std::mutex mu;
    std::vector<int> order;
    std::thread::id first, later;
    asio::post(strand, [&] {
      first = std::this_thread::get_id();
      for (int i = 0; i < 3; ++i)
        asio::post(strand, [&, i] {
          later = std::this_thread::get_id();
          {
            std::lock_guard lock(mu);
            order.push_back(i);
          }
          if (i == 2) done.set_value();  // last touch of this round's locals
        });
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    if (later != first) ++moved;
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(moved, 0) << "the re-post of a strand's queued handlers woke another worker";
}

// A first post to another strand is ordinary work: a handler that waits for it inside its
// own call (as one blocked on the interpreter lock would) does not hold it up.
TEST(TaskStrand, AHandlerBlockedInItsCallDoesNotHoldUpAnotherStrandItStarted) {
  Runtime rt("t", 2, 1);
  auto a = make_task_strand(rt.context());
  auto b = make_task_strand(rt.context());
  std::promise<bool> result;
  asio::post(a, [&] {
    std::promise<void> ran;
    auto ran_f = ran.get_future();
    asio::post(b, [&] { ran.set_value(); });
    result.set_value(ran_f.wait_for(5s) == std::future_status::ready);
  });
  EXPECT_TRUE(result.get_future().get());
}

}  // namespace

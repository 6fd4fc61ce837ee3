#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/drain_queue.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::runtime::DrainCursor;
using orvik::runtime::DrainSender;
using orvik::runtime::Runtime;
using orvik::runtime::TrySend;

// Records what the drain jobs of one queue did.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> handled;
  int jobs = 0;                  // drain jobs started
  int closed_seen = 0;           // jobs that found every sender gone
  std::atomic<int> running{0};   // handlers running right now
  std::atomic<int> max_running{0};
  std::atomic<bool> on_pool{true};

  void handle(int v) {
    const int now = ++running;
    int prev = max_running.load();
    while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
    }
    if (Runtime::current() == nullptr) on_pool = false;
    --running;
    std::lock_guard lock(mu);
    handled.push_back(v);
    cv.notify_all();
  }
  bool wait_handled(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return handled.size() >= n; });
  }
  bool wait_closed(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return closed_seen > 0; });
  }
  int job_count() {
    std::lock_guard lock(mu);
    return jobs;
  }
};

// A queue whose jobs run every item through `probe`, with an optional hook before each item.
DrainSender<int> probed_queue(Runtime& rt, std::size_t cap, std::shared_ptr<Probe> probe,
                              std::function<void(int)> before = {}) {
  return orvik::runtime::drain_queue<int>(cap, rt, nullptr, [probe, before](DrainCursor<int>& items) {
    {
      std::lock_guard lock(probe->mu);
      ++probe->jobs;
    }
    while (auto v = items.next()) {
      if (before) before(*v);
      probe->handle(*v);
    }
    if (items.closed()) {
      std::lock_guard lock(probe->mu);
      ++probe->closed_seen;
      probe->cv.notify_all();
    }
  });
}

TEST(DrainQueue, ItemsOfManyProducersAreHandledOneAtATimeInEachProducersOrder) {
  Runtime rt("t", 1, 4);
  auto probe = std::make_shared<Probe>();
  auto tx = probed_queue(rt, 100000, probe, [](int) { std::this_thread::sleep_for(20us); });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx, p]() mutable {
      for (int i = 0; i < 500; ++i) {
        int v = p * 1000 + i;
        ASSERT_EQ(tx.try_send(std::move(v)), TrySend::Ok);
        if (i % 50 == 0) std::this_thread::sleep_for(200us);  // let the queue run dry now and then
      }
    });
  for (auto& t : producers) t.join();
  ASSERT_TRUE(probe->wait_handled(2000));
  EXPECT_EQ(probe->max_running.load(), 1);
  EXPECT_TRUE(probe->on_pool.load());
  std::vector<int> last(4, -1);
  std::lock_guard lock(probe->mu);
  for (int v : probe->handled) {
    EXPECT_GT(v % 1000, last[v / 1000]) << "item " << v << " overtook an earlier one of its producer";
    last[v / 1000] = v % 1000;
  }
}

TEST(DrainQueue, OnlyASendToAnIdleQueueStartsAJob) {
  Runtime rt("t", 1, 2);
  auto probe = std::make_shared<Probe>();
  std::promise<void> entered, open;
  auto opened = open.get_future().share();
  auto tx = probed_queue(rt, 1024, probe, [&, first = true](int) mutable {
    if (std::exchange(first, false)) {
      entered.set_value();
      opened.wait();
    }
  });
  int v = 0;
  ASSERT_EQ(tx.try_send(std::move(v)), TrySend::Ok);
  entered.get_future().wait();  // item 0 is in the handler: the queue is empty but busy
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(tx.try_send(int{i}), TrySend::Ok);
  open.set_value();
  ASSERT_TRUE(probe->wait_handled(101));
  EXPECT_EQ(probe->job_count(), 1) << "sends to a busy queue must not post jobs of their own";
  // Idle again: each send after the queue ran dry wakes one job.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(tx.try_send(int{200 + round}), TrySend::Ok);
    ASSERT_TRUE(probe->wait_handled(102 + static_cast<std::size_t>(round)));
  }
  EXPECT_EQ(probe->job_count(), 4);
}

// A sender racing the job's last look at the queue: every item must still be handled, and
// never by two jobs at once.
TEST(DrainQueue, NoItemIsLeftBehindWhenSendsRaceTheJobRunningDry) {
  Runtime rt("t", 1, 4);
  auto probe = std::make_shared<Probe>();
  auto tx = probed_queue(rt, 1 << 20, probe);
  constexpr int kProducers = 3, kEach = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([tx, p]() mutable {
      std::mt19937 rng(static_cast<unsigned>(p) + 1);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(tx.try_send(int{p * kEach + i}), TrySend::Ok);
        // Tiny, varied gaps keep the queue hovering between empty and one item.
        for (int spin = static_cast<int>(rng() % 200); spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      }
    });
  for (auto& t : producers) t.join();
  ASSERT_TRUE(probe->wait_handled(kProducers * kEach)) << "an item was sent but no job came for it";
  EXPECT_EQ(probe->max_running.load(), 1);
  std::lock_guard lock(probe->mu);
  EXPECT_EQ(probe->handled.size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST(DrainQueue, AFullQueueRefusesTheNewItemAndLeavesItWithTheCaller) {
  Runtime rt("t", 1, 2);
  auto probe = std::make_shared<Probe>();
  std::promise<void> entered, open;
  auto opened = open.get_future().share();
  auto tx = orvik::runtime::drain_queue<std::unique_ptr<int>>(
      3, rt, nullptr, [&, first = true](DrainCursor<std::unique_ptr<int>>& items) mutable {
        while (auto v = items.next()) {
          if (std::exchange(first, false)) {
            entered.set_value();
            opened.wait();
          }
          probe->handle(**v);
        }
      });
  ASSERT_EQ(tx.try_send(std::make_unique<int>(0)), TrySend::Ok);
  entered.get_future().wait();  // the item being handled does not count against the capacity
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx.try_send(std::make_unique<int>(i)), TrySend::Ok);
  EXPECT_EQ(tx.len(), 3u);
  auto refused = std::make_unique<int>(4);
  EXPECT_EQ(tx.try_send(std::move(refused)), TrySend::Full);
  ASSERT_TRUE(refused) << "a refused item must stay with the caller";
  EXPECT_EQ(*refused, 4);
  open.set_value();
  ASSERT_TRUE(probe->wait_handled(4));
  std::lock_guard lock(probe->mu);
  EXPECT_EQ(probe->handled, (std::vector<int>{0, 1, 2, 3}));
}

// A job that stops before the queue is empty (by end(), or by an exception leaving it) ends
// the queue: the waiting items are discarded and later sends find it Closed.
enum class Stop { End, Throw };

class DrainQueueEnded : public ::testing::TestWithParam<Stop> {};

TEST_P(DrainQueueEnded, WaitingItemsAreDiscardedAndSendsFail) {
  Runtime rt("t", 1, 2);
  auto probe = std::make_shared<Probe>();
  auto alive = std::make_shared<int>(0);
  std::promise<void> entered, open, finished;
  auto opened = open.get_future().share();
  auto tx = orvik::runtime::drain_queue<std::shared_ptr<int>>(
      16, rt, nullptr, [&, stop = GetParam()](DrainCursor<std::shared_ptr<int>>& items) {
        struct Done {
          std::promise<void>& p;
          ~Done() { p.set_value(); }
        } done{finished};
        auto v = items.next();
        entered.set_value();
        opened.wait();
        if (stop == Stop::End) return items.end();
        throw std::runtime_error("job failed");
      });
  ASSERT_EQ(tx.try_send(std::shared_ptr<int>(alive)), TrySend::Ok);
  entered.get_future().wait();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.try_send(std::shared_ptr<int>(alive)), TrySend::Ok);
  EXPECT_EQ(alive.use_count(), 7);  // ours, the one taken, five waiting
  open.set_value();
  finished.get_future().wait();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (tx.try_send(std::shared_ptr<int>(alive)) != TrySend::Closed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(tx.try_send(std::shared_ptr<int>(alive)), TrySend::Closed);
  EXPECT_EQ(tx.len(), 0u);
  while (alive.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(alive.use_count(), 1) << "the waiting items must be released";
}

INSTANTIATE_TEST_SUITE_P(ByEndOrException, DrainQueueEnded, ::testing::Values(Stop::End, Stop::Throw));

TEST(DrainQueue, TheLastSenderGoingLetsAJobSeeTheQueueClosed) {
  Runtime rt("t", 1, 2);
  // Idle queue: the release itself posts the job that sees it closed.
  {
    auto probe = std::make_shared<Probe>();
    {
      auto tx = probed_queue(rt, 8, probe);
      ASSERT_EQ(tx.try_send(int{1}), TrySend::Ok);
      ASSERT_TRUE(probe->wait_handled(1));
      std::this_thread::sleep_for(10ms);
      auto copy = tx;  // copies count as senders too
    }
    ASSERT_TRUE(probe->wait_closed());
  }
  // Busy queue: the running job drains what is left, then sees it closed.
  {
    auto probe = std::make_shared<Probe>();
    {
      auto tx = probed_queue(rt, 64, probe, [](int) { std::this_thread::sleep_for(1ms); });
      for (int i = 0; i < 20; ++i) ASSERT_EQ(tx.try_send(int{i}), TrySend::Ok);
    }
    ASSERT_TRUE(probe->wait_closed());
    std::lock_guard lock(probe->mu);
    EXPECT_EQ(probe->handled.size(), 20u);
    EXPECT_EQ(probe->closed_seen, 1);
  }
}

}  // namespace

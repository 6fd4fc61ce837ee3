/*
 * Exercises the one-shot, bounded queue and broadcast channels between plain threads and
 * coroutines: delivery, deadlines, closing, cancellation and races. Most tests build a Runtime,
 * send from the test thread or a std::thread, and pass a receive to run_on, which blocks until the
 * coroutine has its result. Sender and receiver lifetimes are part of what is tested, so many
 * tests move the two halves into inner scopes or threads to fix the moment at which a channel
 * closes. The race tests check totals and order, which hold whatever the thread timing.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::runtime::RecvStatus;
using orvik::runtime::Runtime;
using orvik::runtime::TrySend;

// Runs a coroutine on `rt` and blocks the test thread until it has finished.
template <typename T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  // The promise lives in this stack frame and the coroutine holds only a reference to it. That
  // works because get() keeps the frame alive until the value is set. The task goes in as a
  // parameter, not a capture, so the coroutine frame owns it after the lambda object is gone. T
  // cannot be void, since the awaited result is passed to set_value.
  std::promise<T> done;
  auto fut = done.get_future();
  rt.spawn([](asio::awaitable<T> task, std::promise<T>& done) -> asio::awaitable<void> {
    done.set_value(co_await std::move(task));
  }(std::move(task), done));
  return fut.get();
}

// ---- one-shot --------------------------------------------------------------------------------

TEST(OneShot, ValueSentBeforeTheReceiveIsDelivered) {
  Runtime rt("t", 2, 1);
  auto [tx, rx] = orvik::runtime::oneshot<int>();
  EXPECT_TRUE(tx.send(7));
  auto r = run_on(rt, rx.receive(1s));
  ASSERT_EQ(r.status, RecvStatus::Value);
  EXPECT_EQ(*r.value, 7);
}

TEST(OneShot, ValueSentFromAPlainThreadWakesTheWaitingCoroutine) {
  Runtime rt("t", 2, 1);
  auto [tx, rx] = orvik::runtime::oneshot<std::string>();
  // The sleep gives the receive below time to suspend first, so the send has to wake a waiting
  // coroutine.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send("reply"));
  });
  auto r = run_on(rt, rx.receive(2s));
  sender.join();
  ASSERT_EQ(r.status, RecvStatus::Value);
  EXPECT_EQ(*r.value, "reply");
}

TEST(OneShot, OutcomesWithoutAValue) {
  Runtime rt("t", 2, 1);
  {
    auto [tx, rx] = orvik::runtime::oneshot<int>();
    EXPECT_EQ(run_on(rt, rx.receive(30ms)).status, RecvStatus::TimedOut);
  }
  {
    // Held as a pair, not as structured bindings, so that either half can be moved into a scope of
    // its own and destroyed there.
    auto pair = orvik::runtime::oneshot<int>();
    auto rx = std::move(pair.second);
    { auto tx = std::move(pair.first); }  // dropped unsent
    auto r = run_on(rt, rx.receive(1s));
    EXPECT_EQ(r.status, RecvStatus::Closed);
    EXPECT_EQ(orvik::runtime::recv_status_text(r.status), "channel closed");
  }
  {
    auto pair = orvik::runtime::oneshot<int>();
    { auto rx = std::move(pair.second); }
    EXPECT_FALSE(pair.first.send(1));
  }
  {
    // Replacing a stored sender closes the old one: its receiver wakes with Closed.
    auto [tx1, rx1] = orvik::runtime::oneshot<int>();
    auto [tx2, rx2] = orvik::runtime::oneshot<int>();
    // tx1 and tx2 are captured by reference and outlive the thread, so only the move assignment
    // can close the first channel while rx1 waits.
    std::thread t([&tx1 = tx1, &tx2 = tx2] {
      std::this_thread::sleep_for(10ms);
      tx1 = std::move(tx2);
    });
    auto r = run_on(rt, rx1.receive(2s));
    t.join();
    EXPECT_EQ(r.status, RecvStatus::Closed);
  }
}

TEST(OneShot, SendRacingTheDeadlineCompletesTheReceiveExactlyOnce) {
  Runtime rt("t", 4, 1);
  std::mt19937 rng(42);
  int values = 0, timeouts = 0;
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = orvik::runtime::oneshot<int>();
    // Delays run from 0 to 1999 microseconds around the 1 ms deadline, so sends land before, near
    // and after the timeout. The fixed seed repeats the same delays in each run.
    auto delay = std::chrono::microseconds(rng() % 2000);
    std::thread t([tx = std::move(tx), delay, i]() mutable {
      std::this_thread::sleep_for(delay);
      // The result is ignored because either outcome is valid here: the receive may already have
      // timed out.
      tx.send(i);
    });
    auto r = run_on(rt, rx.receive(1ms));
    t.join();
    if (r.status == RecvStatus::Value) {
      EXPECT_EQ(*r.value, i);
      ++values;
    } else {
      // Closed would fail here: the sender is destroyed only after its send, so a receive that
      // gets no value must have timed out.
      EXPECT_EQ(r.status, RecvStatus::TimedOut);
      ++timeouts;
    }
  }
  EXPECT_EQ(values + timeouts, 300);
}

TEST(OneShot, BlockingReceiveForPlainThreads) {
  auto [tx, rx] = orvik::runtime::oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable { tx.send(5); });
  auto r = rx.receive_blocking(1s);
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 5);
}

// ---- bounded queue ---------------------------------------------------------------------------

TEST(BoundedQueue, RefusesWhenFullAndDrainsBufferedItemsAfterClose) {
  Runtime rt("t", 2, 1);
  auto [tx, rx] = orvik::runtime::bounded_queue<int>(3);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);
  EXPECT_EQ(tx.try_send(3), TrySend::Ok);
  EXPECT_EQ(tx.try_send(4), TrySend::Full);
  tx.close();
  // The queue still holds three items, so this also shows that Closed is reported ahead of Full.
  EXPECT_EQ(tx.try_send(5), TrySend::Closed);
  for (int want : {1, 2, 3}) {
    auto r = run_on(rt, rx.receive(1s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(run_on(rt, rx.receive(1s)).status, RecvStatus::Closed);
}

TEST(BoundedQueue, DroppingTheLastSenderClosesOnlyThen) {
  Runtime rt("t", 2, 1);
  auto pair = orvik::runtime::bounded_queue<int>(8);
  auto rx = std::move(pair.second);
  {
    auto a = std::move(pair.first);
    auto b = a;  // a second producer
    { auto dropped = std::move(a); }
    // One of the two senders is gone, yet the queue still accepts items. The moved-from pair.first
    // does not keep it open either, or the last receive below would not see Closed.
    EXPECT_EQ(b.try_send(9), TrySend::Ok);
  }
  EXPECT_EQ(*run_on(rt, rx.receive(1s)).value, 9);
  EXPECT_EQ(run_on(rt, rx.receive(1s)).status, RecvStatus::Closed);
}

TEST(BoundedQueue, ManyProducersAgainstAConsumerWhoseShortDeadlinesRaceTheSends) {
  Runtime rt("t", 4, 1);
  constexpr int kProducers = 8, kEach = 5000;
  auto pair = orvik::runtime::bounded_queue<std::pair<int, int>>(64);
  auto rx = std::move(pair.second);
  std::vector<std::thread> producers;
  {
    // Each thread gets its own copy of tx and this original dies with the block, so the queue
    // closes when the last producer finishes. That is what ends the consumer's loop.
    auto tx = std::move(pair.first);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([tx, p]() mutable {
        for (int i = 0; i < kEach;) {
          // The index advances only on Ok, so a refused item is tried again and each producer's
          // numbers enter the queue without gaps.
          if (tx.try_send({p, i}) == TrySend::Ok) ++i; else std::this_thread::yield();
        }
      });
    }
  }
  struct Tally {
    std::vector<int> next = std::vector<int>(kProducers, 0);
    int received = 0, timeouts = 0, out_of_order = 0;
  };
  Tally tally = run_on(rt, [](orvik::runtime::QueueReceiver<std::pair<int, int>>& rx) -> asio::awaitable<Tally> {
    Tally t;
    for (;;) {
      // The short deadline keeps expiring while items arrive. A receive that timed out but still
      // took an item would leave a gap in that producer's sequence and lower the total.
      auto r = co_await rx.receive(std::chrono::microseconds(50));
      if (r.status == RecvStatus::TimedOut) { ++t.timeouts; continue; }
      if (r.status == RecvStatus::Closed) break;
      auto [p, i] = *r.value;
      // next[p] is the index expected from producer p. If 7 is expected and 9 arrives, one error
      // is counted and 10 is expected next, so a single gap is not counted again for later items.
      if (t.next[p] != i) ++t.out_of_order;
      t.next[p] = i + 1;
      ++t.received;
    }
    co_return t;
  }(rx));
  for (auto& p : producers) p.join();
  EXPECT_EQ(tally.received, kProducers * kEach);
  EXPECT_EQ(tally.out_of_order, 0);
  for (int n : tally.next) EXPECT_EQ(n, kEach);
}

TEST(BoundedQueue, ACancelledReceiveTakesNothing) {
  Runtime rt("t", 2, 1);
  auto [tx, rx] = orvik::runtime::bounded_queue<int>(4);
  // The coroutine and the emit below share this strand, because a cancellation signal must not be
  // emitted while the coroutine is using its slot on another thread.
  auto strand = asio::make_strand(rt.context());
  asio::cancellation_signal signal;
  std::promise<RecvStatus> first;
  asio::co_spawn(strand,
                 [](orvik::runtime::QueueReceiver<int>& rx) -> asio::awaitable<RecvStatus> {
                   co_return (co_await rx.receive()).status;
                 }(rx),
                 asio::bind_cancellation_slot(signal.slot(), [&first](std::exception_ptr e, RecvStatus s) {
                   // An exception is mapped to Closed, which differs from the expected Cancelled
                   // and so fails the test.
                   first.set_value(e ? RecvStatus::Closed : s);
                 }));
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(first.get_future().get(), RecvStatus::Cancelled);
  // Sent only after the cancelled receive has completed; the next receive must get it, which shows
  // that no abandoned waiter swallowed it.
  EXPECT_EQ(tx.try_send(3), TrySend::Ok);
  auto r = run_on(rt, rx.receive(1s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 3);
}

// ---- broadcast -------------------------------------------------------------------------------

TEST(Broadcast, ALaggingReceiverLearnsHowManyItMissedAndGoesOnWithTheOldestHeld) {
  Runtime rt("t", 2, 1);
  auto [tx, rx] = orvik::runtime::broadcast<int>(4);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(tx.send(i).has_value());
  EXPECT_EQ(rx.len(), 4u);
  auto lag = run_on(rt, rx.receive(1s));
  EXPECT_EQ(lag.status, RecvStatus::Lagged);
  // Ten items went into four places, so 0 to 5 were overwritten and 6 to 9 are held. The Lagged
  // result reports the 6 lost and consumes nothing, so the next receive yields 6.
  EXPECT_EQ(lag.missed, 6u);
  for (int want : {6, 7, 8, 9}) {
    auto r = run_on(rt, rx.receive(1s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, want);
  }
  // The sender is still alive, so an empty channel times out instead of reporting Closed.
  EXPECT_EQ(run_on(rt, rx.receive(20ms)).status, RecvStatus::TimedOut);
}

TEST(Broadcast, EveryReceiverSeesEveryItemAndASendWithoutReceiversGivesTheItemBack) {
  Runtime rt("t", 2, 1);
  auto pair = orvik::runtime::broadcast<std::string>(8);
  auto& tx = pair.first;
  {
    auto rx1 = std::move(pair.second);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    tx.send("a");
    EXPECT_EQ(*run_on(rt, rx1.receive(1s)).value, "a");
    EXPECT_EQ(*run_on(rt, rx2.receive(1s)).value, "a");
  }
  // Both receivers ended with the block above, so the send has nobody to deliver to and returns
  // the string.
  auto back = tx.send("lost");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "lost");
}

TEST(Broadcast, ClosedOnlyAfterTheBufferedItemsAreRead) {
  Runtime rt("t", 2, 1);
  auto pair = orvik::runtime::broadcast<int>(8);
  auto rx = std::move(pair.second);
  {
    auto tx = std::move(pair.first);
    tx.send(1);
    tx.send(2);
  }
  EXPECT_EQ(*run_on(rt, rx.receive(1s)).value, 1);
  EXPECT_EQ(*run_on(rt, rx.receive(1s)).value, 2);
  EXPECT_EQ(run_on(rt, rx.receive(1s)).status, RecvStatus::Closed);
}

TEST(Broadcast, FastSenderThreadAgainstASlowReceiverAccountsForEveryItem) {
  Runtime rt("t", 4, 1);
  constexpr std::uint64_t kTotal = 200000;
  auto pair = orvik::runtime::broadcast<std::uint64_t>(1024);
  auto rx = std::move(pair.second);
  // The thread owns the only sender, so the channel closes after the last item is sent, and that
  // ends the receive loop.
  std::thread sender([tx = std::move(pair.first)]() mutable {
    for (std::uint64_t i = 0; i < kTotal; ++i) tx.send(i);
  });
  struct Tally { std::uint64_t received = 0, missed = 0, bad_order = 0; };
  Tally t = run_on(rt, [](orvik::runtime::BroadcastReceiver<std::uint64_t>& rx) -> asio::awaitable<Tally> {
    Tally t;
    std::uint64_t expect = 0;
    for (;;) {
      auto r = co_await rx.receive(std::chrono::microseconds(20));
      if (r.status == RecvStatus::TimedOut) continue;
      if (r.status == RecvStatus::Closed) break;
      // A lag moves the expected number forward by the count missed: with 100 expected and 50
      // missed, the next value must be 150. A wrong count therefore shows up as bad order.
      if (r.status == RecvStatus::Lagged) { t.missed += r.missed; expect += r.missed; continue; }
      if (*r.value != expect) ++t.bad_order;
      expect = *r.value + 1;
      ++t.received;
    }
    co_return t;
  }(rx));
  sender.join();
  EXPECT_EQ(t.bad_order, 0u);
  // Each item is either received or counted as missed. How the total splits depends on thread
  // timing, so only the sum is checked.
  EXPECT_EQ(t.received + t.missed, kTotal);
}

TEST(Broadcast, BlockingReceiveForPlainThreads) {
  auto [tx, rx] = orvik::runtime::broadcast<int>(2);
  std::thread t([&tx = tx] { tx.send(4); });
  auto r = rx.receive_blocking(1s);
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 4);
}

}  // namespace

/*
 * Checks the queues that hand items to application callbacks: one consumer at a time in queue
 * order, a bounded queue that drops the newest items, a restart after a handler throws, and a stop
 * when the dispatcher is destroyed. The later tests go through the process-wide dispatchers, where
 * an item is delivered to whatever callable its slot holds when its turn comes. Handlers run on
 * other threads, so results come back through a Collector or the captured log. Slots outlive a
 * test, so each test empties those it filled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/log_capture.hpp"
#include "runtime/runtime.hpp"
#include "utils/callback_dispatcher.hpp"
#include "support/wait_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace utils = orvik::utils;
namespace model = orvik::model;
using streams_test::Collector;
using streams_test::count_logged;
using streams_test::wait_logged;

constexpr std::string_view kTarget = "orvik_sdk::utils::callback_dispatcher";

// Counted by comparing whole messages, so this text must match the logged one exactly, symbols and
// spaces included.
std::string full_warning(const std::string& name) {
  return "⚠️  " + name +
         " callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!";
}

// A handler that can be held inside its call until released.
struct Gate {
  // The handler sets entered and the test sets opener. A promise can be set only once, so handlers
  // using a gate do so on their first call only.
  std::promise<void> entered;
  std::promise<void> opener;
  // Must stay below opener, since members are initialised in declaration order and this one takes
  // its future from it.
  std::shared_future<void> open = opener.get_future().share();
};

TEST(CallbackDispatcher, HandlesItemsOneAtATimeInQueueOrderOnTheBlockingPool) {
  // Declared before the dispatcher, so it is destroyed after it; the handler holds a reference.
  Collector<int> seen;
  std::atomic<int> running{0}, max_running{0};
  std::atomic<bool> on_runtime_thread{true};
  utils::CallbackDispatcher<int> d("order_test", [&](int v) {
    const int now = ++running;
    int prev = max_running.load();
    // Raises the maximum without losing a concurrent update: a failed exchange reloads prev, and
    // the loop ends once prev is at least now.
    while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
    }
    if (orvik::runtime::Runtime::current() == nullptr) on_runtime_thread = false;
    // Lengthens each call, so that two overlapping calls would be likely to show up in
    // max_running.
    std::this_thread::sleep_for(50us);
    --running;
    seen.add(v);
  });
  // Producers on several plain threads, each in its own order.
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&d, p] {
      // Values encode their producer: 2005 is item 5 of producer 2. The 4 * 200 = 800 items stay
      // below the 1024 the queue holds, so none is dropped even if the consumer lags.
      for (int i = 0; i < 200; ++i) d.dispatch(p * 1000 + i);
    });
  for (auto& t : producers) t.join();
  ASSERT_TRUE(seen.wait_for(800));
  EXPECT_EQ(max_running.load(), 1);
  EXPECT_TRUE(on_runtime_thread.load());
  // Starts at -1 so that item 0 passes the strict comparison. Order is checked within each
  // producer only, as the interleaving between threads is arbitrary.
  std::vector<int> last(4, -1);
  for (int v : seen.items()) {
    EXPECT_GT(v % 1000, last[v / 1000]) << "item " << v << " overtook an earlier one of its producer";
    last[v / 1000] = v % 1000;
  }
}

TEST(CallbackDispatcher, FullQueueDropsTheNewestItemsWithTheWarning) {
  orvik::testing::capture_logs();
  Gate gate;
  Collector<int> seen;
  std::atomic<bool> first{true};
  utils::CallbackDispatcher<int> d("lagging_test", [&](int v) {
    // exchange returns true for the first call only, so just item 0 is held at the gate.
    if (first.exchange(false)) {
      gate.entered.set_value();
      gate.open.wait();
    }
    seen.add(v);
  });
  d.dispatch(0);
  gate.entered.get_future().wait();  // item 0 is in the handler, the queue is empty
  // Exactly fills the queue. Item 0 has already left it, so all 1024 fit and no warning may appear
  // yet.
  for (int i = 1; i <= 1024; ++i) d.dispatch(i);
  EXPECT_EQ(count_logged(full_warning("lagging_test"), kTarget), 0);
  // Items 1025 to 1029 find the queue full, and each gives a warning of its own.
  for (int i = 1025; i < 1030; ++i) d.dispatch(i);
  EXPECT_EQ(count_logged(full_warning("lagging_test"), kTarget), 5);
  gate.opener.set_value();
  ASSERT_TRUE(seen.wait_for(1025));
  // Gives an item that should have been dropped time to show up before the exact count of 1025,
  // item 0 plus the 1024 queued.
  std::this_thread::sleep_for(20ms);
  auto items = seen.items();
  ASSERT_EQ(items.size(), 1025u);
  for (int i = 0; i <= 1024; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)], i);
}

TEST(CallbackDispatcher, AFailedHandlerRestartsTheDispatcherAtTheNextItem) {
  orvik::testing::capture_logs();
  Collector<int> seen;
  utils::CallbackDispatcher<int> d("failing_test", [&](int v) {
    // Thrown before the add, so item 1 never reaches the collector.
    if (v == 1) throw std::runtime_error("handler broke");
    seen.add(v);
  });
  d.dispatch(1);
  ASSERT_TRUE(wait_logged("failing_test callback handler failed: handler broke"));
  std::this_thread::sleep_for(50ms);  // the consumer drops its queue as it ends
  d.dispatch(2);
  d.dispatch(3);
  ASSERT_TRUE(seen.wait_for(2));
  EXPECT_EQ(seen.items(), (std::vector<int>{2, 3}));
  // Item 2 finds the consumer gone and restarts it; item 3 uses the new one, so there is a single
  // restart line.
  EXPECT_EQ(count_logged("Restarting failing_test callback dispatcher after send failure", kTarget), 1);
}

TEST(CallbackDispatcher, ConsumerStopsWhenTheDispatcherGoes) {
  orvik::testing::capture_logs();
  Collector<int> seen;
  {
    utils::CallbackDispatcher<int> d("dropped_test", [&](int v) { seen.add(v); });
    d.dispatch(7);
    ASSERT_TRUE(seen.wait_for(1));
  }
  // The consumer ends on its own thread some time after the destructor, so the line is polled for.
  EXPECT_TRUE(wait_logged("dropped_test callback dispatcher stopped"));
}

// ---- the six process-wide dispatchers and their slots ----------------------------------------

struct Event {
  std::string id;
  int kind;
  std::uint32_t a, b;
  // Lets whole vectors of events be compared, which checks order and count as well.
  bool operator==(const Event&) const = default;
};

TEST(Dispatchers, EventItemsReachTheirSlotsWithKindsCutTo8Bits) {
  Collector<Event> device, audio, host;
  utils::store_device_event_callback([&](const std::string& id, std::uint8_t k, std::uint32_t a, std::uint32_t b) {
    device.add({id, k, a, b});
  });
  utils::store_audio_event_callback(
      [&](const std::string& id, std::uint8_t k, std::uint32_t v) { audio.add({id, k, v, 0}); });
  utils::store_host_event_callback(
      [&](const std::string& id, std::uint8_t k, std::uint32_t v) { host.add({id, k, v, 0}); });
  utils::dispatch_device_event("dev-a", 5, 0, 80);
  // 0x101 is 257; its low 8 bits are 1, the kind expected below.
  utils::dispatch_device_event("dev-a", 0x101, 7, 8);
  utils::dispatch_audio_event("dev-b", 2, 1);
  utils::dispatch_host_event("dev-c", 3, 42);
  ASSERT_TRUE(device.wait_for(2));
  ASSERT_TRUE(audio.wait_for(1));
  ASSERT_TRUE(host.wait_for(1));
  EXPECT_EQ(device.items(), (std::vector<Event>{{"dev-a", 5, 0, 80}, {"dev-a", 1, 7, 8}}));
  EXPECT_EQ(audio.items(), (std::vector<Event>{{"dev-b", 2, 1, 0}}));
  EXPECT_EQ(host.items(), (std::vector<Event>{{"dev-c", 3, 42, 0}}));
  // The stored lambdas refer to collectors local to this test, so the slots have to be emptied
  // before it returns.
  utils::store_device_event_callback({});
  utils::store_audio_event_callback({});
  utils::store_host_event_callback({});
}

TEST(Dispatchers, ItemsFindTheCallableOfTheirTurnAndAnEmptySlotDropsThem) {
  Collector<std::uint32_t> first, second;
  utils::store_ppg_callback([&](const std::string&, model::PPGData p) { first.add(p.seq_num); });
  for (std::uint32_t s = 0; s < 3; ++s) utils::dispatch_ppg_data("dev-ppg", model::PPGData{.seq_num = s});
  // Waiting before the slot is replaced is what pins items 0 to 2 to the first callable; one still
  // queued would go to the second.
  ASSERT_TRUE(first.wait_for(3));
  utils::store_ppg_callback([&](const std::string&, model::PPGData p) { second.add(p.seq_num); });
  utils::dispatch_ppg_data("dev-ppg", model::PPGData{.seq_num = 3});
  ASSERT_TRUE(second.wait_for(1));
  utils::store_ppg_callback({});
  utils::dispatch_ppg_data("dev-ppg", model::PPGData{.seq_num = 4});
  // The slot is read when the item's turn comes, so item 4 must have been handled before a
  // callable comes back; item 5 then proves the consumer went past it.
  std::this_thread::sleep_for(200ms);
  utils::store_ppg_callback([&](const std::string&, model::PPGData p) { second.add(p.seq_num); });
  utils::dispatch_ppg_data("dev-ppg", model::PPGData{.seq_num = 5});
  ASSERT_TRUE(second.wait_for(2));
  EXPECT_EQ(first.items(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(second.items(), (std::vector<std::uint32_t>{3, 5}));
  utils::store_ppg_callback({});
}

TEST(Dispatchers, ABlockedKindDropsItsOwnItemsWhileOthersFlow) {
  orvik::testing::capture_logs();
  Gate gate;
  std::atomic<bool> first{true};
  Collector<std::uint32_t> imu_seen, eeg_seen;
  utils::store_imu_callback([&](const std::string&, model::IMUData d) {
    if (first.exchange(false)) {
      gate.entered.set_value();
      gate.open.wait();
    }
    imu_seen.add(d.seq_num);
  });
  utils::store_eeg_callback([&](const std::string&, model::EEGData d) { eeg_seen.add(d.seq_num); });
  utils::dispatch_imu_data("dev-imu", model::IMUData{.seq_num = 0});
  gate.entered.get_future().wait();
  // The handler holds item 0, so 1 to 1024 fill the queue and 1025 and 1026 are dropped, giving
  // two warnings.
  for (std::uint32_t s = 1; s <= 1026; ++s) utils::dispatch_imu_data("dev-imu", model::IMUData{.seq_num = s});
  EXPECT_EQ(count_logged(full_warning("imu_callback"), kTarget), 2);
  for (std::uint32_t s = 0; s < 10; ++s) utils::dispatch_eeg_data("dev-eeg", model::EEGData{.seq_num = s});
  EXPECT_TRUE(eeg_seen.wait_for(10));
  // Still zero, as item 0 waits at the gate before its add, while the eeg items above got through.
  EXPECT_EQ(imu_seen.size(), 0u);
  gate.opener.set_value();
  ASSERT_TRUE(imu_seen.wait_for(1025));
  EXPECT_EQ(imu_seen.items().back(), 1024u);
  utils::store_imu_callback({});
  utils::store_eeg_callback({});
}

// A callable may replace its own slot while it runs: no SDK lock is held around the call.
TEST(Dispatchers, ACallbackMayReplaceItsOwnSlot) {
  Collector<std::string> seen;
  utils::store_host_event_callback([&](const std::string&, std::uint8_t, std::uint32_t v) {
    seen.add("old " + std::to_string(v));
    // The inner lambda's reference leads to the test's own collector, not to the closure being
    // replaced.
    utils::store_host_event_callback(
        [&](const std::string&, std::uint8_t, std::uint32_t w) { seen.add("new " + std::to_string(w)); });
  });
  utils::dispatch_host_event("dev-self", 2, 1);
  // May already be queued while item 1 runs; it still gets the new callable, since the slot is
  // read at its turn.
  utils::dispatch_host_event("dev-self", 2, 2);
  ASSERT_TRUE(seen.wait_for(2));
  EXPECT_EQ(seen.items(), (std::vector<std::string>{"old 1", "new 2"}));
  utils::store_host_event_callback({});
}

}  // namespace

/*
 * Exercises the parts of the core that need no simulated adapter: callback slots, task spawning,
 * peripheral id parsing and the text and number forms of its types. The slots are shared by the
 * whole process, so tests that fill them with references to local variables empty them again
 * before returning. Spawned coroutines hand their findings back through promises, and the test
 * thread blocks on the matching futures, which also keeps the referenced locals alive until the
 * result is in.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "ble/connection_state.hpp"
#include "support/log_capture.hpp"
#include "kx-ble-core/src/c_utils.hpp"
#include "kx-ble-core/src/callbacks.hpp"
#include "kx-ble-core/src/runtime.hpp"
#include "kx-ble-core/src/types.hpp"
#include "model/enums.hpp"
#include "runtime/queue.hpp"

namespace {

using namespace std::chrono_literals;
namespace cb = kx_ble_core::callbacks;
using kx_ble_core::types::CentralState;
using kx_ble_core::types::ConnectionState;

TEST(BleCallbacks, RunFunctionsWithEmptySlotsOnlyLog) {
  orvik::testing::capture_logs();
  // Registering nullptr empties a slot left filled by earlier code. Each run function below must
  // cope with that and return without calling anything.
  cb::register_connection_state_callback(nullptr);
  cb::register_battery_level_callback(nullptr);
  cb::ADAPTER_STATE_CALLBACK().clear();
  cb::run_connection_state_callback("4de5a20c-0001-ae20-bf63-0242ac130002", ConnectionState::Disconnected);
  cb::run_battery_level_callback("id", 50);
  cb::run_adapter_state_callback(CentralState::PoweredOn);
  EXPECT_TRUE(orvik::testing::logged(
      "run_connection_state_callback: 4de5a20c-0001-ae20-bf63-0242ac130002, Disconnected", "kx_ble_core::callbacks"));
  EXPECT_TRUE(orvik::testing::logged("run_adapter_state_callback: PoweredOn", "kx_ble_core::callbacks"));
  EXPECT_TRUE(orvik::testing::logged("Adapter state callback is not set", "kx_ble_core::callbacks"));
}

// The first call runs the second callback, which puts the third in its place; the next call runs
// the third. The counters therefore end at 0, 1 and 1. The slot's lock can't be held while a
// callback runs, or the nested registration would deadlock.
TEST(BleCallbacks, ASecondRegistrationReplacesTheFirstAndMayHappenFromInsideACallback) {
  int first = 0, second = 0, third = 0;
  cb::register_connection_state_callback([&](const std::string&, ConnectionState) { ++first; });
  cb::register_connection_state_callback([&](const std::string&, ConnectionState s) {
    ++second;
    EXPECT_EQ(s, ConnectionState::Connected);
    // Replacing its own slot while running must not block.
    cb::register_connection_state_callback([&](const std::string&, ConnectionState) { ++third; });
  });
  cb::run_connection_state_callback("a", ConnectionState::Connected);
  cb::run_connection_state_callback("a", ConnectionState::Connected);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 1);

  std::atomic<int> levels{0};
  cb::register_battery_level_callback([&](const std::string& id, std::uint8_t level) {
    EXPECT_EQ(id, "dev");
    levels += level;
  });
  cb::run_battery_level_callback("dev", 40);
  EXPECT_EQ(levels, 40);
  // These callbacks refer to counters on this stack frame and the slots outlive it, so leaving
  // them registered would let a later call write to dead variables.
  cb::register_connection_state_callback(nullptr);
  cb::register_battery_level_callback(nullptr);
}

TEST(BleRuntime, SpawnUsesTheCurrentRuntimeElseBuildsAndReusesTheFallback) {
  orvik::runtime::Runtime mine("mine", 2, 1);
  std::promise<orvik::runtime::Runtime*> inner;
  // The promise is passed as a parameter, not captured. A coroutine keeps its parameters in its
  // own frame, but captures stay in the lambda object, a temporary that is gone once this
  // statement ends, possibly before the body runs.
  mine.spawn([](std::promise<orvik::runtime::Runtime*>& inner) -> asio::awaitable<void> {
    // Called from a task on the runtime above, so the new task must land on that same runtime and
    // not on the fallback.
    kx_ble_core::runtime::spawn([](std::promise<orvik::runtime::Runtime*>& inner) -> asio::awaitable<void> {
      inner.set_value(orvik::runtime::Runtime::current());
      co_return;
    }(inner));
    co_return;
  }(inner));
  EXPECT_EQ(inner.get_future().get(), &mine);

  // From a plain thread: BLE_RUNTIME, the same one every time.
  std::promise<orvik::runtime::Runtime*> a, b;
  // The test's own thread belongs to no runtime, which forces the fallback. The second spawn below
  // shows that it is reused and not built anew.
  kx_ble_core::runtime::spawn([](std::promise<orvik::runtime::Runtime*>& p) -> asio::awaitable<void> {
    p.set_value(orvik::runtime::Runtime::current());
    co_return;
  }(a));
  kx_ble_core::runtime::spawn([](std::promise<orvik::runtime::Runtime*>& p) -> asio::awaitable<void> {
    p.set_value(orvik::runtime::Runtime::current());
    co_return;
  }(b));
  auto* ra = a.get_future().get();
  EXPECT_EQ(ra, kx_ble_core::runtime::get_ble_runtime().get());
  EXPECT_EQ(b.get_future().get(), ra);
  EXPECT_EQ(ra->name(), "kx_ble_core");
}

TEST(BleRuntime, SpawnBlockingRunsOnTheBlockingPoolAndResumes) {
  std::promise<bool> done;
  kx_ble_core::runtime::spawn([](std::promise<bool>& done) -> asio::awaitable<void> {
    // Taken before the suspension, because the coroutine may resume on a different thread.
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    // Writing through the reference is sound because the coroutine stays suspended, with its frame
    // alive, until the work has finished.
    co_await kx_ble_core::runtime::spawn_blocking([&worker] { worker = std::this_thread::get_id(); });
    // A default thread id means that the work never ran. It would also differ from the caller, so
    // that comparison alone is not enough.
    done.set_value(worker != caller && worker != std::thread::id{});
  }(done));
  EXPECT_TRUE(done.get_future().get());
}

TEST(BleRuntime, AbortStopsATaskParkedOnAChannel) {
  auto [tx, rx] = orvik::runtime::bounded_queue<int>(4);
  std::atomic<int> seen{0};
  std::promise<void> ended;
  // Fulfils the promise when the coroutine's frame is torn down, so the test learns of the end
  // however it comes about, by return or by abort.
  struct Guard {
    std::promise<void>* p;
    ~Guard() { p->set_value(); }
  };
  auto handle = kx_ble_core::runtime::spawn(
      [](orvik::runtime::QueueReceiver<int> rx, std::atomic<int>& seen, std::promise<void>& ended) -> asio::awaitable<void> {
        Guard g{&ended};
        for (;;) {
          auto r = co_await rx.receive();
          // Not the way out in this test: the sender stays alive to the end, so the channel
          // doesn't close and the abort has to end the loop.
          if (!r.ok()) co_return;
          ++seen;
        }
      }(std::move(rx), seen, ended));
  EXPECT_EQ(tx.try_send(1), orvik::runtime::TrySend::Ok);
  // Time for the task to take the one value and park in receive again, so that the abort meets a
  // waiting task and not a busy one.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  // The limit turns an abort that has no effect into a failed check here instead of an endless
  // wait.
  EXPECT_EQ(ended.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(seen, 1);
  // The guard fires while the frame is being destroyed, which can be slightly before the handle is
  // marked as finished.
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handle.is_finished());
}

struct UuidCase {
  const char* text;
  bool ok;
};

class PeripheralIds : public ::testing::TestWithParam<UuidCase> {};

// The accepted rows are spellings of one and the same id, so a single printed form fits them all.
// A rejected row must also give a non-empty error text.
TEST_P(PeripheralIds, StandardTextFormsParseAndPrintHyphenatedLowerCase) {
  auto r = kx_ble_core::c_utils::parse_peripheral_id(GetParam().text);
  ASSERT_EQ(r.ok(), GetParam().ok) << GetParam().text;
  if (r.ok()) EXPECT_EQ(kx_ble_core::c_utils::to_hyphenated_lower(r.value()), "4de5a20c-0001-ae20-bf63-0242ac130002");
  else EXPECT_FALSE(r.error().empty());
}

// Accepted are upper case, no hyphens, braces and the urn prefix. Rejected are a last group one
// digit short, an underscore in place of a hyphen, the non-hex letter g, plain words and empty
// text.
INSTANTIATE_TEST_SUITE_P(Table, PeripheralIds,
                         ::testing::Values(UuidCase{"4de5a20c-0001-ae20-bf63-0242ac130002", true},
                                           UuidCase{"4DE5A20C-0001-AE20-BF63-0242AC130002", true},
                                           UuidCase{"4de5a20c0001ae20bf630242ac130002", true},
                                           UuidCase{"{4de5a20c-0001-ae20-bf63-0242ac130002}", true},
                                           UuidCase{"urn:uuid:4de5a20c-0001-ae20-bf63-0242ac130002", true},
                                           UuidCase{"4de5a20c-0001-ae20-bf63-0242ac13000", false},
                                           UuidCase{"4de5a20c-0001-ae20-bf63_0242ac130002", false},
                                           UuidCase{"4de5a20g-0001-ae20-bf63-0242ac130002", false},
                                           UuidCase{"callback-device", false}, UuidCase{"", false}));

TEST(BleTypes, DebugTextsAndTheConnectionStateMapping) {
  // The quotes and the line break inside the values check that the debug text escapes them and
  // stays on one line.
  kx_ble_core::types::BLEDeviceInfo info{"Maker \"X\"", "M1", "S\n1", "H", "F"};
  EXPECT_EQ(kx_ble_core::types::debug_text(info),
            "BLEDeviceInfo { manufacturer: \"Maker \\\"X\\\"\", model: \"M1\", serial: \"S\\n1\", hardware: \"H\", "
            "firmware: \"F\" }");
  // The numbers are pinned one by one, with Disconnected as 0, so reordering either enum can't
  // shift them unnoticed.
  EXPECT_EQ(orvik::model::connection_state_from_core(ConnectionState::Connecting).value, 1);
  EXPECT_EQ(orvik::model::connection_state_from_core(ConnectionState::Connected).value, 2);
  EXPECT_EQ(orvik::model::connection_state_from_core(ConnectionState::Disconnecting).value, 3);
  EXPECT_EQ(orvik::model::connection_state_from_core(ConnectionState::Disconnected).value, 0);
}

}  // namespace

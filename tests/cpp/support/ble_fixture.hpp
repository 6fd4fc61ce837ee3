// Shared fixture of the BLE tests: a fresh simulated radio, empty slots, an initialised
// central, and helpers to run coroutines and wait for what the listener delivers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "kx-ble-core/src/adapter.hpp"
#include "kx-ble-core/src/callbacks.hpp"
#include "kx-ble-core/src/connect.hpp"
#include "kx-ble-core/src/platform/sim.hpp"
#include "kx-ble-core/src/scan.hpp"
#include "kx-ble-core/src/state.hpp"
#include "runtime/runtime.hpp"
#include "testing/sim_headset.hpp"

namespace ble_test {

using namespace std::chrono_literals;
namespace sim = kx_ble_core::platform::sim;
namespace platform = kx_ble_core::platform;
using kx_ble_core::types::CentralState;
using kx_ble_core::types::ConnectionState;

using orvik::testing::run;
using orvik::testing::test_runtime;

// Polls the predicate on the calling thread every 5 ms, so a predicate that reads data shared with
// other threads has to do its own locking, as Recorder::copy and Recorder::size do. The limit
// bounds the polling, not a predicate that itself blocks.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero limit still tests once.
  return pred();
}

inline platform::Uuid uuid(const char* text) { return kx_ble_core::c_utils::parse_peripheral_id(text).value(); }

// Only messages equal to the whole text are counted; an empty target means records of every
// target.
inline int count_logged(std::string_view message, std::string_view target = {}) {
  auto msgs = orvik::testing::captured_messages(target);
  return static_cast<int>(std::count(msgs.begin(), msgs.end(), std::string(message)));
}

// Everything the four application callbacks and the received-data slot were given.
struct Recorder {
  // Guards all five vectors: the callbacks append under it while the test thread reads.
  std::mutex mu;
  std::vector<std::pair<std::string, ConnectionState>> states;
  std::vector<std::pair<std::string, std::uint8_t>> batteries;
  std::vector<kx_ble_core::types::ScanResult> discovered;
  std::vector<CentralState> adapter_states;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> received;

  // The argument is meant to be a vector of this same Recorder, as only its own mutex is taken.
  // The caller gets a snapshot that later callbacks don't change.
  template <typename T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard lock(mu);
    return v;
  }
  template <typename T>
  std::size_t size(const std::vector<T>& v) {
    std::lock_guard lock(mu);
    return v.size();
  }
};

class BleTest : public ::testing::Test {
 public:
  static constexpr const char* kHeadsetId = "0f3a5c2e-1b7d-4e9a-8c21-5d6e7f809a1b";

 protected:

  void SetUp() override {
    namespace cb = kx_ble_core::callbacks;
    // Clearing the log here keeps init() from being satisfied by a "listener started" line that an
    // earlier test left behind.
    orvik::testing::capture_logs();
    platform::select_backend(platform::Backend::Simulator);
    sim::reset();
    kx_ble_core::adapter::set_central(nullptr);
    kx_ble_core::scan::scan_flag_store(false);
    kx_ble_core::connect::set_mtu(kx_ble_core::DEFAULT_MTU);
    // The callbacks capture a shared_ptr by value, not the fixture. TearDown leaves them
    // registered, so a late event after the test still finds a live Recorder.
    auto rec = rec_;
    cb::register_connection_state_callback([rec](const std::string& id, ConnectionState s) {
      std::lock_guard lock(rec->mu);
      rec->states.emplace_back(id, s);
    });
    cb::register_battery_level_callback([rec](const std::string& id, std::uint8_t level) {
      std::lock_guard lock(rec->mu);
      rec->batteries.emplace_back(id, level);
    });
    cb::register_adapter_state_callback([rec](CentralState s) {
      std::lock_guard lock(rec->mu);
      rec->adapter_states.push_back(s);
    });
    register_discovered();
    cb::RECEIVED_DATA_CALLBACK().store([rec](const std::string& id, std::vector<std::uint8_t> data) {
      std::lock_guard lock(rec->mu);
      rec->received.emplace_back(id, std::move(data));
    });
  }

  // Puts the simulator, the central and the scan flag back, but not the callbacks; the next SetUp
  // stores new ones.
  void TearDown() override {
    sim::reset();
    kx_ble_core::adapter::set_central(nullptr);
    kx_ble_core::scan::scan_flag_store(false);
  }

  void register_discovered() {
    auto rec = rec_;
    kx_ble_core::callbacks::register_device_discovered_callback([rec](const kx_ble_core::types::ScanResult& r) {
      std::lock_guard lock(rec->mu);
      rec->discovered.push_back(r);
    });
  }

  // Initialises the central and waits until its listener takes events.
  void init() {
    auto r = run(kx_ble_core::adapter::init_central_adapter());
    // A failed ASSERT returns from init() only, and the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(wait_until([] { return orvik::testing::logged("central.events listener started."); }));
  }

  void add_headset(sim::HeadsetConfig cfg = {}) {
    // A config whose id was left at its default takes kHeadsetId, so a second headset in one test
    // needs an id of its own.
    if (cfg.id == platform::Uuid{}) cfg.id = uuid(kHeadsetId);
    sim::add_virtual_headset(cfg);
  }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

}  // namespace ble_test

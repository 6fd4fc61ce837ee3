// The BLE core's callback slots. Each slot holds a shared callable; readers copy the
// reference out under the read lock and call after releasing it, so a callback may
// replace any slot, its own included, while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kx-ble-core/src/types.hpp"

namespace kx_ble_core::callbacks {

template <typename Fn>
class Slot {
 public:
  using Callable = std::function<Fn>;
  // Releases the callable held so far and stores `fn` (an empty function empties the slot).
  void set(Callable fn) {
    std::shared_ptr<const Callable> next;
    if (fn) next = std::make_shared<const Callable>(std::move(fn));
    std::shared_ptr<const Callable> old;
    {
      std::unique_lock lock(mu_);
      old = std::exchange(cb_, std::move(next));
    }
    // `old` is released here, outside the lock: its destructor may run user code.
  }
  void clear() { set(nullptr); }
  std::shared_ptr<const Callable> get() const {
    std::shared_lock lock(mu_);
    return cb_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Callable> cb_;
};

using AdapterStateCallback = void(types::CentralState);
using DeviceDiscoveredCallback = void(const types::ScanResult&);
using ConnectionStateCallback = void(const std::string&, types::ConnectionState);
using BatteryLevelCallback = void(const std::string&, std::uint8_t);
using ReceivedDataCallback = void(const std::string&, std::vector<std::uint8_t>);

Slot<AdapterStateCallback>& ADAPTER_STATE_CALLBACK();
Slot<DeviceDiscoveredCallback>& DEVICE_DISCOVERED_CALLBACK();
Slot<DeviceDiscoveredCallback>& MANUFACTURER_DATA_CALLBACK();
Slot<ConnectionStateCallback>& CONNECTION_STATE_CALLBACK();
Slot<BatteryLevelCallback>& BATTERY_LEVEL_CALLBACK();
Slot<ReceivedDataCallback>& RECEIVED_DATA_CALLBACK();

void register_adapter_state_callback(std::function<AdapterStateCallback> cb);
void register_device_discovered_callback(std::function<DeviceDiscoveredCallback> cb);
void register_connection_state_callback(std::function<ConnectionStateCallback> cb);
void register_battery_level_callback(std::function<BatteryLevelCallback> cb);

void run_connection_state_callback(const std::string& peripheral_id, types::ConnectionState state);
void run_battery_level_callback(const std::string& peripheral_id, std::uint8_t level);
void run_adapter_state_callback(types::CentralState state);

}  // namespace kx_ble_core::callbacks

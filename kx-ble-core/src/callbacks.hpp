// The BLE core's callback slots (runtime/callback_slot.hpp): readers copy the callable out
// under the read lock and call after releasing it, so a callback may replace any slot,
// its own included, while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kx-ble-core/src/types.hpp"
#include "runtime/callback_slot.hpp"

namespace kx_ble_core::callbacks {

// The BLE core's name for the one callback slot.
template <typename Fn>
using Slot = orvik::runtime::CallbackSlot<Fn>;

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

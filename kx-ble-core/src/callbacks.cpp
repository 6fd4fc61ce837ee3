#include "kx-ble-core/src/callbacks.hpp"

#include "log/log.hpp"

namespace kx_ble_core::callbacks {

namespace {
constexpr std::string_view kTarget = "kx_ble_core::callbacks";
}

Slot<AdapterStateCallback>& ADAPTER_STATE_CALLBACK() {
  static auto* slot = new Slot<AdapterStateCallback>();  // never destroyed: threads may use it during exit
  return *slot;
}
Slot<DeviceDiscoveredCallback>& DEVICE_DISCOVERED_CALLBACK() {
  static auto* slot = new Slot<DeviceDiscoveredCallback>();  // never destroyed: threads may use it during exit
  return *slot;
}
Slot<DeviceDiscoveredCallback>& MANUFACTURER_DATA_CALLBACK() {
  static auto* slot = new Slot<DeviceDiscoveredCallback>();  // never destroyed: threads may use it during exit
  return *slot;
}
Slot<ConnectionStateCallback>& CONNECTION_STATE_CALLBACK() {
  static auto* slot = new Slot<ConnectionStateCallback>();  // never destroyed: threads may use it during exit
  return *slot;
}
Slot<BatteryLevelCallback>& BATTERY_LEVEL_CALLBACK() {
  static auto* slot = new Slot<BatteryLevelCallback>();  // never destroyed: threads may use it during exit
  return *slot;
}
Slot<ReceivedDataCallback>& RECEIVED_DATA_CALLBACK() {
  static auto* slot = new Slot<ReceivedDataCallback>();  // never destroyed: threads may use it during exit
  return *slot;
}

void register_adapter_state_callback(std::function<AdapterStateCallback> cb) { ADAPTER_STATE_CALLBACK().store(std::move(cb)); }
void register_device_discovered_callback(std::function<DeviceDiscoveredCallback> cb) {
  DEVICE_DISCOVERED_CALLBACK().store(std::move(cb));
}
void register_connection_state_callback(std::function<ConnectionStateCallback> cb) {
  CONNECTION_STATE_CALLBACK().store(std::move(cb));
}
void register_battery_level_callback(std::function<BatteryLevelCallback> cb) { BATTERY_LEVEL_CALLBACK().store(std::move(cb)); }

void run_connection_state_callback(const std::string& peripheral_id, types::ConnectionState state) {
  orvik::log::debug(kTarget, "run_connection_state_callback: {}, {}", peripheral_id, state);
  if (auto cb = CONNECTION_STATE_CALLBACK().load()) (*cb)(peripheral_id, state);
}

void run_battery_level_callback(const std::string& peripheral_id, std::uint8_t level) {
  if (auto cb = BATTERY_LEVEL_CALLBACK().load()) (*cb)(peripheral_id, level);
}

void run_adapter_state_callback(types::CentralState state) {
  orvik::log::info(kTarget, "run_adapter_state_callback: {}", state);
  if (auto cb = ADAPTER_STATE_CALLBACK().load()) {
    (*cb)(state);
  } else {
    orvik::log::error(kTarget, "Adapter state callback is not set");
  }
}

}  // namespace kx_ble_core::callbacks

// The simulated BLE backend: an in-process radio with adapters and virtual peripherals that
// tests and the demo configure, among them the GATT layout of a virtual headset.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/headset_uuids.hpp"
#include "kx-ble-core/src/platform/platform.hpp"

namespace kx_ble_core::platform::sim {

struct CharacteristicConfig {
  Uuid uuid{};
  std::uint8_t properties = 0;
  Bytes value;                            // what a read returns
  std::optional<std::string> read_error;  // a read fails with this text
  // Shows up in the characteristic set this long after service discovery.
  std::chrono::milliseconds appear_after{0};
};

struct ServiceConfig {
  Uuid uuid{};
  std::vector<CharacteristicConfig> characteristics;
};

struct PeripheralConfig {
  Uuid id{};
  std::optional<std::string> local_name;
  std::vector<Uuid> advertised_services;
  std::optional<std::int16_t> rssi;
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::vector<ServiceConfig> services;
  bool has_properties = true;  // false: the platform knows the id but holds no properties
};

struct WriteRecord {
  Uuid characteristic{};
  Bytes data;
  WriteType type = WriteType::WithoutResponse;
};

// Called after each accepted write, outside the radio's lock; it may call notify().
using WriteHandler = std::function<void(const Uuid& peripheral, const Uuid& characteristic, const Bytes& data)>;

// ---- the radio's configuration ----------------------------------------------------------------

// Back to one powered adapter, no peripherals and no injected failures; every event and
// notification stream handed out so far ends.
void reset();
void set_adapter_count(std::size_t count);
// Listing the adapters / opening an event stream / starting a scan / opening a notification
// stream fails with this text (nothing: works again).
void fail_adapter_listing(std::optional<std::string> error);
void fail_adapter_info(std::optional<std::string> error);
void fail_event_stream(std::optional<std::string> error);
void fail_scan_start(std::optional<std::string> error);
void fail_notifications(std::optional<std::string> error);
// Reports the new power state to every event stream. A powered-off radio refuses scans
// and connections.
void set_powered(bool on);

// Adds (or replaces) a peripheral; while a scan runs whose filter it passes, it is reported
// as discovered at once.
void add_peripheral(PeripheralConfig cfg);
void remove_peripheral(const Uuid& id);
// Reports the peripheral again (device updated) if a scan is running and it passes the filter.
void advertise(const Uuid& id);
// Sends a raw central event to every event stream.
void emit(CentralEvent event);

void set_connect_error(const Uuid& id, std::optional<std::string> error);
void set_disconnect_error(const Uuid& id, std::optional<std::string> error);
void set_subscribe_error(const Uuid& id, const Uuid& characteristic, std::optional<std::string> error);
// Writes fail with `error` once `after` further writes have succeeded.
void set_write_error(const Uuid& id, std::optional<std::string> error, std::size_t after = 0);
void set_write_handler(const Uuid& id, WriteHandler handler);
// Each write takes this long before the radio takes it (other tasks run meanwhile).
void set_write_delay(const Uuid& id, std::chrono::milliseconds delay);
// The link drops: disconnection event, notification streams end, subscriptions are gone.
void drop_connection(const Uuid& id);
// Sends a notification if the characteristic is subscribed on a connected peripheral.
void notify(const Uuid& id, const Uuid& characteristic, Bytes value);
void set_value(const Uuid& id, const Uuid& characteristic, Bytes value);

// ---- what happened ----------------------------------------------------------------------------

std::vector<WriteRecord> writes(const Uuid& id);
void clear_writes(const Uuid& id);
bool is_connected(const Uuid& id);
std::vector<Uuid> subscriptions(const Uuid& id);
bool scan_running();
std::vector<Uuid> last_scan_filter();
std::size_t scan_start_count();
std::size_t scan_stop_count();

// ---- the virtual headset ----------------------------------------------------------------------

inline constexpr Uuid kHeadsetService = orvik::HEADSET_SERVICE_UUID;
inline constexpr Uuid kHeadsetNotify = orvik::HEADSET_TX_CHARACTERISTIC_UUID;
inline constexpr Uuid kHeadsetWrite = orvik::HEADSET_RX_CHARACTERISTIC_UUID;

struct HeadsetConfig {
  Uuid id{};
  std::optional<std::string> name = std::string("Orvik Sim Headset");
  std::int16_t rssi = -58;
  std::string serial = "SIM-000001";
  std::uint8_t battery = 87;
  bool answer_requests = true;  // false: frames are taken and never answered
};

// The GATT layout of the headset: its own service (notify 0002, write-without-response 0003),
// battery (0x2A19: read, notify) and device information (0x2A29, 0x2A24, 0x2A25, 0x2A27, 0x2A26).
PeripheralConfig headset_peripheral(const HeadsetConfig& cfg);
// The headset's answering logic speaks the wire protocol, so it is not the radio's: the
// testing layer installs it as the headset's write handler (testing/sim_headset.hpp).

std::shared_ptr<Manager> create_manager();

}  // namespace kx_ble_core::platform::sim

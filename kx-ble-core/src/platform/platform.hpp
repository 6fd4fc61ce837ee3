// The BLE platform layer: what the BLE core needs of a platform's BLE library (manager,
// adapters, central events, peripherals, GATT characteristics), as an interface of our own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "kx-ble-core/src/c_utils.hpp"
#include "kx-ble-core/src/types.hpp"
#include "runtime/queue.hpp"

namespace kx_ble_core::platform {

using Uuid = c_utils::PeripheralId;
using Bytes = std::vector<std::uint8_t>;

// A 16-bit or 32-bit assigned number on the Bluetooth base UUID.
Uuid uuid_from_short(std::uint32_t short_value);
// The short value when `u` lies on the base UUID.
std::optional<std::uint32_t> short_uuid(const Uuid& u);
std::string uuid_text(const Uuid& u);
// "[a, b]" of hyphenated lower-case UUIDs.
std::string uuid_list_text(const std::vector<Uuid>& list);

// Bytes as "[10, 255, 1]" (debug text) and as "[0a, ff, 01]".
std::string bytes_text(const Bytes& b);
std::string hex_text(const Bytes& b);

// GATT characteristic property flags.
enum CharPropFlags : std::uint8_t {
  BROADCAST = 0x01,
  READ = 0x02,
  WRITE_WITHOUT_RESPONSE = 0x04,
  WRITE = 0x08,
  NOTIFY = 0x10,
  INDICATE = 0x20,
};

struct Characteristic {
  Uuid uuid{};
  Uuid service_uuid{};
  std::uint8_t properties = 0;
  bool operator==(const Characteristic&) const = default;
};
// Characteristic { uuid: .., service_uuid: .., properties: READ | NOTIFY }
std::string debug_text(const Characteristic& c);

enum class WriteType : std::uint8_t { WithResponse, WithoutResponse };

struct PeripheralProperties {
  std::optional<std::string> local_name;
  std::vector<Uuid> services;
  std::optional<std::int16_t> rssi;
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::map<Uuid, Bytes> service_data;
};

struct ValueNotification {
  Uuid uuid{};
  Bytes value;
};

struct CentralEvent {
  enum class Kind : std::uint8_t {
    DeviceDiscovered,
    DeviceUpdated,
    DeviceConnected,
    DeviceDisconnected,
    DeviceServicesModified,
    ManufacturerDataAdvertisement,
    ServiceDataAdvertisement,
    ServicesAdvertisement,
    RssiUpdate,
    StateUpdate,
  };
  Kind kind = Kind::StateUpdate;
  Uuid id{};  // every kind but StateUpdate
  std::map<std::uint16_t, Bytes> manufacturer_data;
  std::map<Uuid, Bytes> service_data;
  std::vector<Uuid> services;
  std::int16_t rssi = 0;
  types::CentralState state = types::CentralState::Unknown;
};

// An ordered stream of items that ends when its producer closes it. `next` gives nothing
// at the end.
template <typename T>
class Stream {
 public:
  explicit Stream(orvik::runtime::QueueReceiver<T> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<T>> next() {
    auto r = co_await rx_.receive();
    if (!r.ok()) co_return std::nullopt;
    co_return std::move(r.value);
  }

 private:
  orvik::runtime::QueueReceiver<T> rx_;
};

struct ScanFilter {
  std::vector<Uuid> services;  // empty: every peripheral
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual Uuid id() const = 0;
  // Nothing when the library holds no properties for it.
  virtual asio::awaitable<orvik::Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual asio::awaitable<orvik::Result<void>> connect() = 0;
  virtual asio::awaitable<orvik::Result<void>> disconnect() = 0;
  virtual asio::awaitable<orvik::Result<void>> discover_services() = 0;
  // The characteristic set as currently known, in the library's order.
  virtual std::vector<Characteristic> characteristics() const = 0;
  // The ATT MTU the platform negotiated for the link, when it says.
  virtual std::optional<std::size_t> mtu() const { return std::nullopt; }
  virtual asio::awaitable<orvik::Result<Bytes>> read(const Characteristic& c) = 0;
  virtual asio::awaitable<orvik::Result<void>> write(const Characteristic& c, Bytes data, WriteType type) = 0;
  virtual asio::awaitable<orvik::Result<void>> subscribe(const Characteristic& c) = 0;
  // Notifications of every subscribed characteristic from now on; ends on disconnection.
  virtual asio::awaitable<orvik::Result<std::shared_ptr<Stream<ValueNotification>>>> notifications() = 0;
  virtual std::string debug_text() const = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual asio::awaitable<orvik::Result<std::string>> adapter_info() = 0;
  virtual asio::awaitable<orvik::Result<std::shared_ptr<Stream<CentralEvent>>>> events() = 0;
  virtual asio::awaitable<orvik::Result<void>> start_scan(ScanFilter filter) = 0;
  virtual asio::awaitable<orvik::Result<void>> stop_scan() = 0;
  virtual asio::awaitable<orvik::Result<std::shared_ptr<Peripheral>>> peripheral(const Uuid& id) = 0;
  virtual std::string debug_text() const = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual asio::awaitable<orvik::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
  virtual std::string debug_text() const = 0;
};

enum class Backend : std::uint8_t { Platform, Simulator };
// Which backend create_manager builds from now on: the platform's own BLE stack (BlueZ on
// Linux) unless the simulated radio is chosen.
void select_backend(Backend backend);
Backend selected_backend();

std::shared_ptr<Manager> create_manager();

}  // namespace kx_ble_core::platform

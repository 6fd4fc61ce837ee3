// Records of the BLE core: connection and adapter states, scan results, GATT device info,
// and the interface the central adapter handle offers to the rest of the SDK.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

namespace kx_ble_core::types {

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };
std::string_view connection_state_name(ConnectionState s);

// The adapter's power state as the platform reports it.
enum class CentralState : std::uint8_t { Unknown = 0, PoweredOn = 1, PoweredOff = 2 };
std::string_view central_state_name(CentralState s);

struct ScanResult {
  std::string id;                     // hyphenated lower-case UUID: the device id
  std::string name;                   // "N/A" when none is advertised
  std::vector<std::string> services;  // hyphenated lower-case UUIDs, in reported order
  std::int16_t rssi = 0;
};

struct BLEDeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string hardware;
  std::string firmware;
};
// BLEDeviceInfo { manufacturer: "..", model: "..", serial: "..", hardware: "..", firmware: ".." }
std::string debug_text(const BLEDeviceInfo& info);

// A text in double quotes with quotes, backslashes and control characters escaped.

}  // namespace kx_ble_core::types

namespace kx_ble_core::adapter {

// What device management needs of an initialised central adapter. The handle is shared,
// so copies are cheap; the platform adapter behind it implements the operations.
class CentralAdapter {
 public:
  virtual ~CentralAdapter() = default;
  // Writes `frame` to the peripheral's write characteristic without response, in chunks of
  // MTU - 3 bytes. Failures are logged by the implementation, not returned.
  virtual asio::awaitable<void> write_value(const std::string& peripheral_id, std::vector<std::uint8_t> frame) = 0;
};

}  // namespace kx_ble_core::adapter

template <>
struct fmt::formatter<kx_ble_core::types::ConnectionState> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(kx_ble_core::types::ConnectionState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kx_ble_core::types::connection_state_name(s), ctx);
  }
};
template <>
struct fmt::formatter<kx_ble_core::types::CentralState> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(kx_ble_core::types::CentralState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kx_ble_core::types::central_state_name(s), ctx);
  }
};

/*
 * Turns the state enums and the device info record into text for logs and formatting. The names
 * are views of string literals, so they stay valid for the whole run.
 */
#include "kx-ble-core/src/types.hpp"

#include "common/quote.hpp"

namespace kx_ble_core::types {

std::string_view connection_state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string_view central_state_name(CentralState s) {
  switch (s) {
    case CentralState::Unknown: return "Unknown";
    case CentralState::PoweredOn: return "PoweredOn";
    case CentralState::PoweredOff: return "PoweredOff";
  }
  return "Unknown";
}

std::string debug_text(const BLEDeviceInfo& info) {
  // Doubled braces print as single ones, since fmt reserves braces for its fields.
  return fmt::format("BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, firmware: {} }}",
                     orvik::debug_quoted(info.manufacturer), orvik::debug_quoted(info.model), orvik::debug_quoted(info.serial), orvik::debug_quoted(info.hardware),
                     orvik::debug_quoted(info.firmware));
}

}  // namespace kx_ble_core::types

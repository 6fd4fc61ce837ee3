#include "kx-ble-core/src/types.hpp"

namespace kx_ble_core::types {

std::string_view connection_state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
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

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_text(const BLEDeviceInfo& info) {
  return fmt::format("BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, firmware: {} }}",
                     quoted(info.manufacturer), quoted(info.model), quoted(info.serial), quoted(info.hardware),
                     quoted(info.firmware));
}

}  // namespace kx_ble_core::types

// Peripheral ids: a 128-bit UUID parsed from device-id text, and back to hyphenated lower case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kx_ble_core::c_utils {

using PeripheralId = std::array<std::uint8_t, 16>;

// Accepts the hyphenated form, 32 hex digits, the braced form and the urn:uuid: form,
// in either case.
orvik::Result<PeripheralId> parse_peripheral_id(std::string_view text);

std::string to_hyphenated_lower(const PeripheralId& id);

}  // namespace kx_ble_core::c_utils

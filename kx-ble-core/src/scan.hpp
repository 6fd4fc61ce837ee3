// Scanning with a service filter, and stopping it.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "kx-ble-core/src/platform/platform.hpp"

namespace kx_ble_core::scan {

asio::awaitable<orvik::Result<void>> start_scan_with_uuids(std::vector<platform::Uuid> service_uuids);
// Empties the two scan callback slots; never fails.
asio::awaitable<void> stop_scan();

}  // namespace kx_ble_core::scan

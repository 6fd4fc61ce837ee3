// The BLE core's process-wide state: the scanning flag, the MTU (over the shared link MTU)
// and the central adapter slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/link_mtu.hpp"
#include "kx-ble-core/src/types.hpp"

namespace kx_ble_core {

inline constexpr std::size_t DEFAULT_MTU = orvik::link::DEFAULT_MTU;
inline constexpr std::size_t MIN_MTU = orvik::link::MIN_MTU;
inline constexpr std::size_t MAX_MTU = orvik::link::MAX_MTU;

std::atomic<bool>& SCANNING();

}  // namespace kx_ble_core

namespace kx_ble_core::scan {
bool scan_flag_load();
void scan_flag_store(bool value);
}  // namespace kx_ble_core::scan

namespace kx_ble_core::connect {
// BLE_MTU (the shared link MTU), read under its read lock.
std::size_t get_mtu();
// 23..517 is stored; otherwise a warning and the old value stays.
void set_mtu(std::size_t mtu);
}  // namespace kx_ble_core::connect

namespace kx_ble_core::adapter {
using CentralHandle = std::shared_ptr<CentralAdapter>;
// A copy of CENTRAL_ADAPTER's handle, or nothing before an adapter was initialised.
std::optional<CentralHandle> get_central();
// Replaces the handle (adapter initialisation).
void set_central(CentralHandle handle);
}  // namespace kx_ble_core::adapter

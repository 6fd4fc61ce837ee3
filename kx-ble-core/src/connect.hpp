// Connecting a headset (service discovery, subscriptions, battery and device information),
// its notification task, and disconnecting.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "kx-ble-core/src/adapter.hpp"
#include "kx-ble-core/src/platform/platform.hpp"

namespace kx_ble_core::connect {

// The one service of connect, write and the notification task.
const std::vector<platform::Uuid>& service_list();
inline constexpr std::uint32_t BATTERY_LEVEL = 0x2A19;

// The first characteristic of the set in `services` with NOTIFY.
std::optional<platform::Characteristic> find_notify_characteristic(const std::vector<platform::Characteristic>& set,
                                                                   const std::vector<platform::Uuid>& services);
// Any characteristic in `services` with WRITE or WRITE WITHOUT RESPONSE.
std::optional<platform::Characteristic> find_write_characteristic(const std::vector<platform::Characteristic>& set,
                                                                  const std::vector<platform::Uuid>& services);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one per maximal
// subpart of a valid sequence). Peripherals send these bytes: nothing about them is trusted.
std::string utf8_lossy(const platform::Bytes& b);

// The characteristic's value as text (invalid UTF-8 replaced); empty when absent or unreadable.
asio::awaitable<std::string> read_characteristic_string(platform::Peripheral& peripheral, platform::Uuid uuid);

asio::awaitable<orvik::Result<void>> connect_ble(std::shared_ptr<adapter::Central> central, platform::Uuid id);

asio::awaitable<void> process_notifications(std::shared_ptr<platform::Peripheral> peripheral,
                                            std::vector<platform::Uuid> services);

asio::awaitable<void> disconnect_ble(std::string device_id);

}  // namespace kx_ble_core::connect

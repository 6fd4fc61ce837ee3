/*
 * Takes a peripheral from lookup to a running notification feed, and disconnects it again.
 * Connecting has a fixed order: connect, discover services, subscribe to the data characteristic,
 * then battery and device information, and last the notification task, which sends data and
 * battery values to separate callbacks. A mutex-guarded map keeps one task per peripheral, so a
 * repeated connect replaces the earlier task. Failures up to the data subscription end the connect
 * with an error; later ones are logged or leave a field empty.
 */
#include "kx-ble-core/src/connect.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/headset_uuids.hpp"
#include "kx-ble-core/src/callbacks.hpp"
#include "kx-ble-core/src/runtime.hpp"
#include "kx-ble-core/src/state.hpp"
#include "log/log.hpp"

namespace kx_ble_core::connect {

namespace {

constexpr std::string_view kTarget = "kx_ble_core::connect";

bool in(const std::vector<platform::Uuid>& list, const platform::Uuid& u) {
  return std::find(list.begin(), list.end(), u) != list.end();
}

std::optional<platform::Characteristic> find_by_uuid(const std::vector<platform::Characteristic>& set,
                                                     const platform::Uuid& uuid) {
  for (const auto& c : set)
    if (c.uuid == uuid) return c;
  return std::nullopt;
}

}  // namespace

std::string utf8_lossy(const platform::Bytes& b) {
  std::string out;
  out.reserve(b.size());
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bound the second byte only. The narrower ranges shut out overlong forms after 0xE0 and
    // 0xF0, surrogates after 0xED, and code points above U+10FFFF after 0xF4.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte, 0xC0, 0xC1 or anything from 0xF5 up cannot start a sequence and
    // is replaced on its own.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // j ends as the number of bytes that fit, at least 1, so the outer loop moves on. For E2 82 41
    // it stops at 2: one U+FFFD covers E2 82, and 41 is then read afresh as "A". A sequence cut
    // off by the end of the input is handled the same way.
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t t = b[i + j];
      const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (t < l || t > h) break;
    }
    if (j == len) out.append(reinterpret_cast<const char*>(b.data() + i), len);
    else out += "\xEF\xBF\xBD";
    i += j;
  }
  return out;
}

const std::vector<platform::Uuid>& service_list() {
  static const std::vector<platform::Uuid> list{orvik::HEADSET_SERVICE_UUID};
  return list;
}

std::optional<platform::Characteristic> find_notify_characteristic(const std::vector<platform::Characteristic>& set,
                                                                   const std::vector<platform::Uuid>& services) {
  for (const auto& c : set)
    if (in(services, c.service_uuid) && (c.properties & platform::NOTIFY)) return c;
  return std::nullopt;
}

std::optional<platform::Characteristic> find_write_characteristic(const std::vector<platform::Characteristic>& set,
                                                                  const std::vector<platform::Uuid>& services) {
  for (const auto& c : set)
    if (in(services, c.service_uuid) && (c.properties & (platform::WRITE | platform::WRITE_WITHOUT_RESPONSE)))
      return c;
  return std::nullopt;
}

// Takes the peripheral by reference, so the caller must keep it alive until the await ends, as
// connect_ble does with its shared_ptr.
asio::awaitable<std::string> read_characteristic_string(platform::Peripheral& peripheral, platform::Uuid uuid) {
  auto c = find_by_uuid(peripheral.characteristics(), uuid);
  if (!c) co_return std::string();
  auto value = co_await peripheral.read(*c);
  if (!value.ok()) co_return std::string();
  co_return utf8_lossy(value.value());
}

namespace {

// Files the new task under its peripheral and aborts the one it replaces. The mutex and map are
// allocated once and not destroyed, so they stay usable during exit.
void replace_notification_task(const platform::Uuid& id, runtime::TaskHandle task) {
  static auto* mu = new std::mutex;
  static auto* tasks = new std::map<platform::Uuid, runtime::TaskHandle>;
  runtime::TaskHandle previous;
  {
    std::lock_guard lock(*mu);
    // Drops tasks that have ended, so the map does not grow with every peripheral ever connected.
    std::erase_if(*tasks, [](const auto& entry) { return entry.second.is_finished(); });
    previous = std::exchange((*tasks)[id], std::move(task));
  }
  // Done after the lock is released, so the abort does not hold up another connect waiting for the
  // map.
  previous.abort();
}

using NotificationStream = orvik::Result<std::shared_ptr<platform::Stream<platform::ValueNotification>>>;

// Holds the peripheral by shared_ptr and the services by copy, since the spawned task outlives the
// connect_ble call that started it. It ends when next() yields nothing.
asio::awaitable<void> run_notifications(std::shared_ptr<platform::Peripheral> peripheral,
                                        std::vector<platform::Uuid> services, NotificationStream stream) {
  if (!stream.ok()) {
    orvik::log::error(kTarget, "Failed to process notifications: {}", stream.error());
    co_return;
  }
  const std::string id = platform::uuid_text(peripheral->id());
  const platform::Uuid battery = platform::uuid_from_short(BATTERY_LEVEL);
  // The data characteristic once it has been matched: the characteristic list is built anew
  // by each characteristics() call, too costly for every notification.
  std::optional<platform::Uuid> data_uuid;
  while (auto n = co_await stream.value()->next()) {
    if (orvik::log::enabled(orvik::log::Level::Trace))
      orvik::log::trace(kTarget, "Received uuid: {}, value: {}", platform::uuid_text(n->uuid),
                        platform::bytes_text(n->value));
    bool is_data = data_uuid && *data_uuid == n->uuid;
    if (!is_data) {
      // Reached until the data characteristic is matched, and afterwards for notifications with
      // another UUID, such as the battery's. The test is that of find_notify_characteristic: a
      // listed service and NOTIFY.
      auto c = find_by_uuid(peripheral->characteristics(), n->uuid);
      is_data = c && in(services, c->service_uuid) && (c->properties & platform::NOTIFY);
      if (is_data) data_uuid = n->uuid;
    }
    if (is_data) {
      // The value is moved out here, so nothing may read it after this call. With no callback set
      // the data is dropped.
      if (auto cb = callbacks::RECEIVED_DATA_CALLBACK().load()) (*cb)(id, std::move(n->value));
    } else if (n->uuid == battery && !n->value.empty()) {
      orvik::log::debug(kTarget, "battery level: {}", n->value[0]);
      callbacks::run_battery_level_callback(id, n->value[0]);
    }
  }
}
}  // namespace

asio::awaitable<void> process_notifications(std::shared_ptr<platform::Peripheral> peripheral,
                                            std::vector<platform::Uuid> services) {
  auto stream = co_await peripheral->notifications();
  co_await run_notifications(std::move(peripheral), std::move(services), std::move(stream));
}

asio::awaitable<orvik::Result<void>> connect_ble(std::shared_ptr<adapter::Central> central, platform::Uuid id) {
  auto found = co_await central->adapter().peripheral(id);
  if (!found.ok()) co_return orvik::err(found.error());
  std::shared_ptr<platform::Peripheral> peripheral = found.value();

  if (auto r = co_await peripheral->connect(); !r.ok()) co_return orvik::err(r.error());
  orvik::log::info(kTarget, "Discovering services...");
  if (auto r = co_await peripheral->discover_services(); !r.ok()) co_return orvik::err(r.error());

  const auto set = peripheral->characteristics();
  auto rx = find_notify_characteristic(set, service_list());
  if (!rx) co_return orvik::err("Notify characteristic not found");
  orvik::log::debug(kTarget, "RX Characteristic: {}", platform::debug_text(*rx));
  if (auto r = co_await peripheral->subscribe(*rx); !r.ok()) co_return orvik::err(r.error());
  orvik::log::debug(kTarget, "Subscribed to RX characteristic.");

  const std::string id_text = platform::uuid_text(id);
  // The battery is optional, so its failures are only logged. The read gives a level at once
  // instead of waiting for the first notification, and is tried even when the subscription failed.
  if (auto battery = find_by_uuid(set, platform::uuid_from_short(BATTERY_LEVEL))) {
    if (auto r = co_await peripheral->subscribe(*battery); !r.ok())
      orvik::log::error(kTarget, "Failed to subscribe to battery: {}", r.error());
    auto value = co_await peripheral->read(*battery);
    if (!value.ok()) {
      orvik::log::error(kTarget, "Failed to read battery level: {}", value.error());
    } else if (!value.value().empty()) {
      const std::uint8_t level = value.value()[0];
      orvik::log::info(kTarget, "Read battery level: {}", level);
      // A reading above 100 is logged but not passed on: 100 reaches the callback, 101 does not.
      if (level <= 100) callbacks::run_battery_level_callback(id_text, level);
    }
  }

  // The reads are awaited in turn, and an absent or unreadable characteristic leaves an empty
  // string without stopping the connect.
  types::BLEDeviceInfo info;
  info.manufacturer = co_await read_characteristic_string(*peripheral, platform::uuid_from_short(0x2A29));
  info.model = co_await read_characteristic_string(*peripheral, platform::uuid_from_short(0x2A24));
  info.serial = co_await read_characteristic_string(*peripheral, platform::uuid_from_short(0x2A25));
  info.hardware = co_await read_characteristic_string(*peripheral, platform::uuid_from_short(0x2A27));
  info.firmware = co_await read_characteristic_string(*peripheral, platform::uuid_from_short(0x2A26));
  orvik::log::info(kTarget, "BLE Device info: {}", types::debug_text(info));

  if (orvik::log::enabled(orvik::log::Level::Info))
    orvik::log::info(kTarget, "📐 macOS/iOS using default physical CoreBluetooth MTU limit: {} bytes", get_mtu());

  // The stream is opened before the task starts so that a notification sent right after
  // this connect returns is not lost; its failure is still the task's to report.
  auto stream = co_await peripheral->notifications();
  auto task = runtime::spawn(run_notifications(peripheral, service_list(), std::move(stream)));
  // A connect of a peripheral that is already connected would otherwise leave two tasks
  // feeding every notification into the same parser, doubling or garbling its frames.
  replace_notification_task(id, std::move(task));
  co_return orvik::Result<void>{};
}

// Reports only Disconnecting itself. Disconnected comes from the adapter's event listener when the
// platform signals the disconnect, so that listener must be running for callers to see it.
asio::awaitable<void> disconnect_ble(std::string device_id) {
  auto central = adapter::get_platform_central();
  if (!central) {
    orvik::log::error(kTarget, "No central adapter available.");
    co_return;
  }
  auto id = c_utils::parse_peripheral_id(device_id);
  if (!id.ok()) {
    orvik::log::error(kTarget, "{}", id.error());
    co_return;
  }
  // The id is formatted anew from its bytes, so braced or upper case input reaches the callback in
  // the same form as the ids the event listener reports.
  const std::string id_text = platform::uuid_text(id.value());
  if (orvik::log::enabled(orvik::log::Level::Info)) orvik::log::info(kTarget, "disconnect_ble, peripheral_id: {}", id_text);
  callbacks::run_connection_state_callback(id_text, types::ConnectionState::Disconnecting);
  auto peripheral = co_await central->adapter().peripheral(id.value());
  if (!peripheral.ok()) {
    orvik::log::error(kTarget, "Failed to disconnect: {}", peripheral.error());
    co_return;
  }
  if (auto r = co_await peripheral.value()->disconnect(); !r.ok())
    orvik::log::error(kTarget, "Failed to disconnect: {}", r.error());
}

}  // namespace kx_ble_core::connect

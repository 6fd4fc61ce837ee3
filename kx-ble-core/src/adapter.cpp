/*
 * Brings up the Bluetooth central and turns its event stream into log lines and callbacks.
 * Initialisation creates a manager, takes the first adapter it lists, stores both as the shared
 * central and spawns a listener, which hands events one by one to a handler. Discovery and
 * manufacturer data events look the peripheral up again to build a scan result, but only while a
 * scan is on and a callback is set. Disconnects and adapter state changes go straight to their
 * callbacks.
 */
#include "kx-ble-core/src/adapter.hpp"

#include "common/quote.hpp"

#include <fmt/format.h>

#include "kx-ble-core/src/callbacks.hpp"
#include "kx-ble-core/src/runtime.hpp"
#include "kx-ble-core/src/write.hpp"
#include "log/log.hpp"

namespace kx_ble_core::adapter {

namespace {

constexpr std::string_view kTarget = "kx_ble_core::adapter";
using orvik::log::Level;
using platform::CentralEvent;

using platform::bytes_text;

// Gives "{k: v, k: v}" in key order and "{}" for an empty map. The caller supplies key_text
// because one event has 16-bit numbers as keys and another has UUIDs.
template <typename K, typename KeyText>
std::string map_text(const std::map<K, platform::Bytes>& m, KeyText key_text) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += key_text(k) + ": " + bytes_text(v);
  }
  return out + "}";
}

// Assigned numbers in their short form, other UUIDs in full.
std::string advertised_uuid_text(const platform::Uuid& u) {
  // The widths count the 0x prefix, so 0x180F prints as 0x180f, 0x2A is padded to 0x002a, and a
  // value above 0xFFFF gets eight digits, as in 0x0001abcd.
  if (auto s = platform::short_uuid(u)) {
    if (*s <= 0xFFFF) return fmt::format("{:#06x}", *s);
    return fmt::format("{:#010x}", *s);
  }
  return platform::uuid_text(u);
}

std::string optional_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", orvik::debug_quoted(*s)) : std::string("None");
}

// Lookup or property failures give nothing; the event is then skipped silently.
asio::awaitable<std::optional<std::pair<types::ScanResult, platform::PeripheralProperties>>> scan_result_for(
    platform::Adapter& adapter, const platform::Uuid& id) {
  auto peripheral = co_await adapter.peripheral(id);
  if (!peripheral.ok()) co_return std::nullopt;
  auto props = co_await peripheral.value()->properties();
  if (!props.ok() || !props.value()) co_return std::nullopt;
  const auto& p = *props.value();
  types::ScanResult r;
  r.id = platform::uuid_text(id);
  // An absent name becomes N/A and an absent RSSI becomes 0 in the record; the properties returned
  // beside it still show what was missing.
  r.name = p.local_name ? *p.local_name : "N/A";
  for (const auto& s : p.services) r.services.push_back(platform::uuid_text(s));
  r.rssi = p.rssi.value_or(0);
  co_return std::make_pair(std::move(r), p);
}

// Runs one event to its end, including the callback it leads to. A connect is only logged here,
// while a disconnect also reaches the connection state callback.
asio::awaitable<void> handle_event(platform::Adapter& adapter, const CentralEvent& e) {
  using Kind = CentralEvent::Kind;
  const std::string id = platform::uuid_text(e.id);
  switch (e.kind) {
    case Kind::DeviceDiscovered:
    case Kind::DeviceUpdated: {
      orvik::log::trace(kTarget, "DeviceDiscovered or DeviceUpdated: {}", id);
      // Checked before the lookup, so that events arriving with no scan running or no callback set
      // cost no peripheral query.
      if (!callbacks::DEVICE_DISCOVERED_CALLBACK().load() || !scan::scan_flag_load()) co_return;
      auto found = co_await scan_result_for(adapter, e.id);
      if (!found) co_return;
      // Loaded afresh because the slot may have been replaced or cleared while the lookup was
      // suspended; a pointer kept from before could run a callback that is no longer registered.
      if (auto cb = callbacks::DEVICE_DISCOVERED_CALLBACK().load()) (*cb)(found->first);
      co_return;
    }
    case Kind::DeviceConnected:
      orvik::log::info(kTarget, "DeviceConnected: {}", id);
      co_return;
    case Kind::DeviceDisconnected:
      orvik::log::info(kTarget, "DeviceDisconnected: {}", id);
      callbacks::run_connection_state_callback(id, types::ConnectionState::Disconnected);
      co_return;
    case Kind::DeviceServicesModified:
    case Kind::RssiUpdate:
      co_return;
    case Kind::ManufacturerDataAdvertisement: {
      auto key = [](std::uint16_t k) { return std::to_string(k); };
      const std::string data = map_text(e.manufacturer_data, key);
      orvik::log::debug(kTarget, "ManufacturerDataAdvertisement: {}, {}", id, data);
      if (!callbacks::MANUFACTURER_DATA_CALLBACK().load() || !scan::scan_flag_load()) co_return;
      orvik::log::trace(kTarget, "ManufacturerDataAdvertisement: {}, {}", id, data);
      auto found = co_await scan_result_for(adapter, e.id);
      if (!found) co_return;
      const auto& [record, props] = *found;
      orvik::log::debug(kTarget, "Device address: {}, name: {}, RSSI: {}, services: {}", id,
                        optional_text(props.local_name), record.rssi, platform::uuid_list_text(props.services));
      if (auto cb = callbacks::MANUFACTURER_DATA_CALLBACK().load()) (*cb)(record);
      co_return;
    }
    case Kind::ServiceDataAdvertisement:
      orvik::log::trace(kTarget, "ServiceDataAdvertisement: {}, {}", id,
                        map_text(e.service_data, [](const platform::Uuid& u) { return platform::uuid_text(u); }));
      co_return;
    case Kind::ServicesAdvertisement: {
      if (!orvik::log::enabled(Level::Trace)) co_return;
      std::string list = "[";
      for (std::size_t i = 0; i < e.services.size(); ++i) list += (i ? ", " : "") + advertised_uuid_text(e.services[i]);
      orvik::log::trace(kTarget, "ServicesAdvertisement: {}, {}", id, list + "]");
      co_return;
    }
    case Kind::StateUpdate:
      orvik::log::info(kTarget, "Central StateUpdate: {}", e.state);
      callbacks::run_adapter_state_callback(e.state);
      co_return;
  }
}

}  // namespace

asio::awaitable<void> Central::write_value(const std::string& peripheral_id, std::vector<std::uint8_t> frame) {
  co_await write::write_value(peripheral_id, std::move(frame), true);
}

// Returns null both when no central is stored and when the stored one is another CentralAdapter
// type, so callers test the result before use, as disconnect_ble does.
std::shared_ptr<Central> get_platform_central() {
  auto handle = get_central();
  if (!handle) return nullptr;
  return std::dynamic_pointer_cast<Central>(*handle);
}

asio::awaitable<orvik::Result<void>> init_central_adapter() {
  if (orvik::log::enabled(Level::Debug)) orvik::log::debug(kTarget, "Initializing central adapter...");
  auto manager = platform::create_manager();
  orvik::log::debug(kTarget, "Bluetooth manager: {}", manager->debug_text());

  auto listed = co_await manager->adapters();
  if (!listed.ok()) co_return orvik::err(listed.error());
  auto adapters = std::move(listed.value());
  if (orvik::log::enabled(Level::Debug)) {
    std::string list = "[";
    for (std::size_t i = 0; i < adapters.size(); ++i) list += (i ? ", " : "") + adapters[i]->debug_text();
    orvik::log::debug(kTarget, "Bluetooth adapters: {}", list + "]");
  }
  if (adapters.empty()) co_return orvik::err("No Bluetooth adapters found.");

  auto central = std::make_shared<Central>(manager, adapters.front());
  if (orvik::log::enabled(Level::Info)) {
    // Adapter details are fetched only when they would be logged; an error here ends the
    // initialisation before the central is stored.
    auto info = co_await adapters.front()->adapter_info();
    if (!info.ok()) co_return orvik::err(info.error());
    orvik::log::info(kTarget, "Using adapter: {}", info.value());
  }
  for (std::size_t i = 1; i < adapters.size(); ++i) {
    if (!orvik::log::enabled(Level::Debug)) break;
    auto info = co_await adapters[i]->adapter_info();
    if (!info.ok()) co_return orvik::err(info.error());
    orvik::log::debug(kTarget, "Other adapter: {}", info.value());
  }

  // The stream is opened here rather than in the listener so that no event between this
  // return and the listener's first wait is lost (a scan started at once would miss
  // its first discoveries otherwise).
  auto events = co_await central->adapter().events();
  // The error returns all lie above this line, so a failed initialisation stores no central. A
  // failed events() call is not among them: its result goes to the listener, which logs a warning
  // and ends, and the initialisation still succeeds.
  set_central(central);
  orvik::log::info(kTarget, "Central adapter initialized.");
  runtime::spawn(central_event_listener(central, std::move(events)));
  co_return orvik::Result<void>{};
}

// Takes the central by value so that the spawned coroutine shares ownership of the adapter it
// uses. An event is awaited to its end before the next is taken, which keeps callbacks in event
// order but lets a slow lookup hold back the events behind it.
asio::awaitable<void> central_event_listener(std::shared_ptr<Central> central, EventStreamResult stream) {
  orvik::log::info(kTarget, "Starting central event listener...");
  orvik::log::info(kTarget, "Initializing central event listener...");
  if (!stream.ok()) {
    orvik::log::warn(kTarget, "Failed to initialize event listener: {}", stream.error());
    co_return;
  }
  orvik::log::info(kTarget, "central.events listener started.");
  while (auto event = co_await stream.value()->next()) co_await handle_event(central->adapter(), *event);
  orvik::log::info(kTarget, "central.events stopped.");
}

}  // namespace kx_ble_core::adapter

// Our copy of org.bluez's object tree (adapters, devices, GATT services and characteristics),
// kept current from the bus thread by ObjectManager and PropertiesChanged signals, and the
// central events and notifications it turns those changes into for asio-side receivers.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "kx-ble-core/src/platform/platform.hpp"

namespace kx_ble_core::platform::bluez {

inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kBatteryIface = "org.bluez.Battery1";

// A property value as far as we read them; `sig` is its D-Bus signature.
struct Prop {
  std::string sig;
  std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>, Bytes,
               std::map<std::uint16_t, Bytes>, std::map<std::string, Bytes>>
      v;
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};
using Props = std::map<std::string, Prop>;

// The integer property `name` as BlueZ's type `T` for it. Values arrive widened to 64 bits
// whatever their D-Bus type; one that `T` cannot hold (a wider type carrying a value out of
// range) counts as absent, as if bluetoothd had not sent the property, never as a wrapped one.
template <std::integral T>
std::optional<T> int_prop(const Props& props, const char* name) {
  auto it = props.find(name);
  if (it == props.end()) return std::nullopt;
  const auto* wide = it->second.as<std::int64_t>();
  if (!wide || !std::in_range<T>(*wide)) return std::nullopt;
  return static_cast<T>(*wide);
}
using Interfaces = std::map<std::string, Props>;
using Objects = std::map<std::string, Interfaces>;  // by object path, in path order

// Reads a managed-objects map (a{oa{sa{sv}}}) from a GetManagedObjects reply.
Objects read_managed_objects(sdbus::Message& m);

// The stable id of the device `device_address` seen through adapter `adapter_address`: a
// name-based (SHA-1) UUID, the same in every process.
Uuid peripheral_id(const std::string& adapter_address, const std::string& device_address);

// One characteristic as the tree knows it, with its object path (empty: the battery level
// that bluetoothd keeps to itself and shows as Battery1.Percentage).
struct CharEntry {
  Characteristic c;
  std::string path;
  std::optional<std::uint16_t> mtu;
};

class Tree {
 public:
  // ---- fed on the bus thread ----
  // True when org.bluez has a new owner (bluetoothd started again): take a fresh snapshot.
  bool on_signal(sdbus::Message& m);
  // Replaces the copy with a fresh snapshot (GetManagedObjects). Its only events: adapters
  // that are powered in it and were not powered (or not there) in the copy it replaces.
  void replace(Objects objects);
  // org.bluez left the bus, or the bus itself is gone (`bus_lost`: event streams end too).
  void vanish(bool bus_lost);
  bool present() const;

  // ---- read from asio threads ----
  std::vector<std::string> adapter_paths() const;
  std::optional<Props> props(const std::string& path, const std::string& iface) const;
  // The device path of `id` under `adapter`.
  std::optional<std::string> device_path(const std::string& adapter, const Uuid& id) const;
  std::optional<Uuid> id_of(const std::string& device) const;
  std::vector<CharEntry> characteristics(const std::string& device) const;
  std::vector<std::string> device_paths(const std::string& adapter) const;

  void add_event_sink(const std::string& adapter, orvik::runtime::QueueSender<CentralEvent> tx,
                      asio::any_io_executor ex);
  void add_notification_sink(const std::string& device, orvik::runtime::QueueSender<ValueNotification> tx,
                             asio::any_io_executor ex);
  // Values of `key` (a characteristic path, or kBatteryIface) on `device` go to the
  // device's notification sinks from now on, until the link drops.
  void subscribe(const std::string& device, const std::string& key);
  void unsubscribe(const std::string& device, const std::string& key);
  void set_scan_filter(const std::string& adapter, std::vector<Uuid> services);
  // Sends `e` to the adapter's event sinks (used for devices already known at scan start).
  void emit(const std::string& adapter, const CentralEvent& e);
  bool passes_filter(const std::string& adapter, const std::string& device) const;

 private:
  struct EventSink {
    std::string adapter;
    orvik::runtime::QueueSender<CentralEvent> tx;
    asio::any_io_executor ex;
  };
  struct NotifySink {
    std::string device;
    orvik::runtime::QueueSender<ValueNotification> tx;
    asio::any_io_executor ex;
  };
  struct Outbox;  // what a change sends, collected under the lock, sent after it

  void interfaces_added(const std::string& path, Interfaces added, Outbox& out);
  void interfaces_removed(const std::string& path, const std::vector<std::string>& gone, Outbox& out);
  void properties_changed(const std::string& path, const std::string& iface, Props changed, Outbox& out);
  void device_events(const std::string& path, const Props& device, const Props& changed, bool added, Outbox& out);
  void link_down(const std::string& device, Outbox& out);
  std::string adapter_of(const std::string& device) const;
  void remember_id(const std::string& path);
  bool passes_filter_locked(const std::string& adapter, const Props& device) const;
  void flush(Outbox& out);

  mutable std::mutex mu_;
  bool present_ = true;
  Objects objects_;
  std::map<std::string, Uuid> ids_;  // device path -> id
  std::vector<EventSink> event_sinks_;
  std::vector<NotifySink> notify_sinks_;
  std::map<std::string, std::set<std::string>> subscribed_;
  std::map<std::string, std::vector<Uuid>> filters_;
};

}  // namespace kx_ble_core::platform::bluez

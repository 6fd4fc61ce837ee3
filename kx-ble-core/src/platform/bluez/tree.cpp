/*
 * Keeps a local copy of org.bluez's objects and turns its changes into events and notifications.
 * The copy is filled by replace from a full listing, kept current by on_signal and emptied by
 * vanish, while other threads read it through the query methods. One mutex, mu_, guards objects,
 * ids, filters, subscriptions and sinks. A change is applied under that lock while its messages
 * are gathered in an Outbox, and flush sends them after the lock is released. Peripheral ids are
 * derived from addresses and stored per path, so they are computed again when an address arrives
 * or changes.
 */
#include "kx-ble-core/src/platform/bluez/tree.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "kx-ble-core/src/platform/bluez/bus.hpp"
#include "log/log.hpp"

namespace kx_ble_core::platform::bluez {

namespace {

constexpr std::string_view kTarget = "kx_ble_core::platform::bluez";
constexpr std::uint16_t kBatteryLevel = 0x2A19;
constexpr std::uint16_t kBatteryService = 0x180F;

// Our namespace for name-based peripheral ids.
constexpr Uuid kIdNamespace{0x6f, 0x72, 0x76, 0x69, 0x6b, 0x2d, 0x4b, 0x58,
                            0x9b, 0x1e, 0x2c, 0x51, 0x0d, 0xa4, 0x7e, 0x33};

template <typename T>
std::int64_t widen(const sdbus::Variant& v) {
  return static_cast<std::int64_t>(v.get<T>());
}

std::optional<Bytes> bytes_of(const sdbus::Variant& v) {
  if (v.peekValueType() != "ay") return std::nullopt;
  return v.get<std::vector<std::uint8_t>>();
}

// Picks the C++ type from the D-Bus signature. The signature is stored before the value is read,
// so a warning can still name it when the type is not handled or the read throws.
Prop decode(const sdbus::Variant& v) {
  Prop p;
  try {
    p.sig = v.peekValueType();
    const std::string& s = p.sig;
    if (s == "b") p.v = v.get<bool>();
    else if (s == "s") p.v = v.get<std::string>();
    else if (s == "o") p.v = std::string(v.get<sdbus::ObjectPath>());
    else if (s == "y") p.v = widen<std::uint8_t>(v);
    else if (s == "n") p.v = widen<std::int16_t>(v);
    else if (s == "q") p.v = widen<std::uint16_t>(v);
    else if (s == "i") p.v = widen<std::int32_t>(v);
    else if (s == "u") p.v = widen<std::uint32_t>(v);
    else if (s == "x") p.v = widen<std::int64_t>(v);
    else if (s == "as") p.v = v.get<std::vector<std::string>>();
    else if (s == "ao") {
      std::vector<std::string> out;
      for (auto& o : v.get<std::vector<sdbus::ObjectPath>>()) out.push_back(o);
      p.v = std::move(out);
    } else if (s == "ay") p.v = v.get<std::vector<std::uint8_t>>();
    else if (s == "a{qv}") {
      std::map<std::uint16_t, Bytes> out;
      for (auto& [k, inner] : v.get<std::map<std::uint16_t, sdbus::Variant>>())
        if (auto b = bytes_of(inner)) out[k] = std::move(*b);
      p.v = std::move(out);
    } else if (s == "a{sv}") {
      std::map<std::string, Bytes> out;
      for (auto& [k, inner] : v.get<std::map<std::string, sdbus::Variant>>())
        if (auto b = bytes_of(inner)) out[k] = std::move(*b);
      p.v = std::move(out);
    }
  } catch (const sdbus::Error&) {
    p.v = std::monostate{};
  }
  return p;
}

Props decode_all(std::map<std::string, sdbus::Variant>& raw) {
  Props out;
  for (auto& [name, v] : raw) out[name] = decode(v);
  return out;
}

template <typename T>
const T* get(const Props& p, const char* name) {
  auto it = p.find(name);
  return it == p.end() ? nullptr : it->second.as<T>();
}

// A path without Adapter1 or without a Powered value counts as off. Callers can therefore pass
// device paths, or paths that are not there at all.
bool powered(const Objects& objects, const std::string& adapter) {
  auto o = objects.find(adapter);
  if (o == objects.end()) return false;
  auto a = o->second.find(kAdapterIface);
  if (a == o->second.end()) return false;
  const auto* on = get<bool>(a->second, "Powered");
  return on && *on;
}

CentralEvent state_event(types::CentralState state) {
  CentralEvent e;
  e.kind = CentralEvent::Kind::StateUpdate;
  e.state = state;
  return e;
}

std::vector<Uuid> uuid_list(const Props& device) {
  std::vector<Uuid> out;
  if (auto* list = get<std::vector<std::string>>(device, "UUIDs"))
    for (const auto& s : *list)
      if (auto u = c_utils::parse_peripheral_id(s); u.ok()) out.push_back(u.value());
  return out;
}

// Turns BlueZ's flag names into property bits: "read" and "notify" give READ | NOTIFY. Names
// outside the table add nothing.
std::uint8_t flag_bits(const Props& c) {
  static const std::pair<const char*, std::uint8_t> kFlags[] = {
      {"broadcast", BROADCAST}, {"read", READ},     {"write-without-response", WRITE_WITHOUT_RESPONSE},
      {"write", WRITE},         {"notify", NOTIFY}, {"indicate", INDICATE},
  };
  std::uint8_t bits = 0;
  if (auto* flags = get<std::vector<std::string>>(c, "Flags"))
    for (const auto& f : *flags)
      for (auto [name, bit] : kFlags)
        if (f == name) bits |= bit;
  return bits;
}

// A plain prefix test would take /org/bluez/hci10/dev_X for a child of /org/bluez/hci1. Here the
// character after the parent must be a slash, and it is '0' in that case; something must also
// follow the slash.
bool under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

// A name-based UUID: SHA-1 over the namespace bytes followed by "ADAPTER/DEVICE", cut from 20 to
// 16 bytes. The same pair of addresses gives the same id in each run, whatever the letter case;
// changing the namespace or the form of the name would change the ids of known devices.
Uuid peripheral_id(const std::string& adapter_address, const std::string& device_address) {
  const std::string name = upper(adapter_address) + "/" + upper(device_address);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::vector<unsigned char> input(kIdNamespace.begin(), kIdNamespace.end());
  input.insert(input.end(), name.begin(), name.end());
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  Uuid id{};
  std::copy_n(digest, id.size(), id.begin());
  // The low four bits survive: 0xAB becomes 0x0B | 0x50 = 0x5B. In byte 8 the low six do: 0xFF
  // becomes 0x3F | 0x80 = 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x50);  // version 5
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

Objects read_managed_objects(sdbus::Message& m) {
  std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> raw;
  m >> raw;
  Objects out;
  for (auto& [path, ifaces] : raw)
    for (auto& [iface, props] : ifaces) out[path][iface] = decode_all(props);
  return out;
}

// Messages gathered under mu_ and sent by flush without it. It holds its own copies of the
// senders, so a sink can be dropped from the Tree while its last messages and its close are still
// to be sent.
struct Tree::Outbox {
  std::vector<std::pair<orvik::runtime::QueueSender<CentralEvent>, CentralEvent>> events;
  std::vector<std::pair<orvik::runtime::QueueSender<ValueNotification>, ValueNotification>> notes;
  std::vector<orvik::runtime::QueueSender<ValueNotification>> close_notes;
  std::vector<orvik::runtime::QueueSender<CentralEvent>> close_events;
  std::vector<std::pair<asio::any_io_executor, std::string>> warnings;

  void event(const std::vector<EventSink>& sinks, const std::string& adapter, const CentralEvent& e) {
    for (const auto& s : sinks)
      if (s.adapter == adapter) events.emplace_back(s.tx, e);
  }
};

// Call it only after mu_ is released, so that code woken by a message can call back into the Tree.
// Events and notifications go before the closes; otherwise a stream would end ahead of its last
// disconnect event.
void Tree::flush(Outbox& out) {
  for (auto& [tx, e] : out.events) tx.try_send(std::move(e));
  for (auto& [tx, n] : out.notes) tx.try_send(std::move(n));
  for (auto& tx : out.close_notes) tx.close();
  for (auto& tx : out.close_events) tx.close();
  // Logging may reach Python: never from the bus thread, always from the receiver's executor.
  for (auto& [ex, text] : out.warnings)
    asio::post(ex, [text = std::move(text)] { orvik::log::warn(kTarget, "{}", text); });
}

bool Tree::present() const {
  std::lock_guard lock(mu_);
  return present_;
}

void Tree::replace(Objects objects) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    present_ = true;
    // An adapter that our copy lacks (bluetoothd restarted) or holds unpowered, and that is
    // powered in the snapshot, is reported as a Powered change would have been.
    for (const auto& [path, ifaces] : objects)
      if (powered(objects, path) && !powered(objects_, path))
        out.event(event_sinks_, path, state_event(types::CentralState::PoweredOn));
    // The comparison above needs the old copy, so it is replaced only now. The ids are then
    // rebuilt from nothing, which also drops those of devices the snapshot no longer has.
    objects_ = std::move(objects);
    ids_.clear();
    for (const auto& [path, ifaces] : objects_)
      if (ifaces.count(kDeviceIface)) remember_id(path);
  }
  flush(out);
}

// Needs mu_ held and a Device1 entry at path, since operator[] would otherwise create one. Without
// an Address no id is stored, and device_events stays silent for that device. While the adapter's
// address is unknown its path takes that place, so the id changes once the address arrives;
// interfaces_added and properties_changed compute it again then.
void Tree::remember_id(const std::string& path) {
  const auto& device = objects_[path][kDeviceIface];
  const auto* address = get<std::string>(device, "Address");
  if (!address) return;
  const std::string adapter = adapter_of(path);
  std::string adapter_address = adapter;
  if (auto a = objects_.find(adapter); a != objects_.end())
    if (auto i = a->second.find(kAdapterIface); i != a->second.end())
      if (const auto* addr = get<std::string>(i->second, "Address")) adapter_address = *addr;
  ids_[path] = peripheral_id(adapter_address, *address);
}

// The Adapter property decides; without it the last path element is cut off, so
// /org/bluez/hci0/dev_X gives /org/bluez/hci0. Needs mu_ held.
std::string Tree::adapter_of(const std::string& device) const {
  if (auto o = objects_.find(device); o != objects_.end())
    if (auto i = o->second.find(kDeviceIface); i != o->second.end())
      if (const auto* a = get<std::string>(i->second, "Adapter")) return *a;
  return device.substr(0, device.rfind('/'));
}

// Needs mu_ held. No filter or an empty one lets each device through; otherwise one shared UUID is
// enough, and a device that lists no UUIDs fails.
bool Tree::passes_filter_locked(const std::string& adapter, const Props& device) const {
  auto f = filters_.find(adapter);
  if (f == filters_.end() || f->second.empty()) return true;
  for (const auto& u : uuid_list(device))
    if (std::find(f->second.begin(), f->second.end(), u) != f->second.end()) return true;
  return false;
}

bool Tree::passes_filter(const std::string& adapter, const std::string& device) const {
  std::lock_guard lock(mu_);
  auto o = objects_.find(device);
  if (o == objects_.end()) return false;
  auto i = o->second.find(kDeviceIface);
  return i != o->second.end() && passes_filter_locked(adapter, i->second);
}

// Returns true only when org.bluez has a new owner, which tells the caller to fetch the whole tree
// again. Each message is read completely before the tree is touched, so a malformed one leaves no
// half-applied change.
bool Tree::on_signal(sdbus::Message& m) {
  Outbox out;
  try {
    const std::string iface = m.getInterfaceName();
    const std::string member = m.getMemberName();
    if (iface == "org.freedesktop.DBus" && member == "NameOwnerChanged") {
      // Our match names the bus daemon as sender, but org.bluez's match lets through whatever
      // bluetoothd's own connection sends, a NameOwnerChanged of its making included.
      if (m.getSender() != "org.freedesktop.DBus") return false;
      std::string name, old_owner, new_owner;
      m >> name >> old_owner >> new_owner;
      if (name != kService) return false;
      // vanish locks mu_ itself, so this branch comes before the lock below is taken.
      if (new_owner.empty()) vanish(false);
      return !new_owner.empty();
    }
    std::lock_guard lock(mu_);
    if (iface == "org.freedesktop.DBus.ObjectManager" && member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      std::map<std::string, std::map<std::string, sdbus::Variant>> raw;
      m >> path >> raw;
      Interfaces added;
      for (auto& [name, props] : raw) added[name] = decode_all(props);
      interfaces_added(path, std::move(added), out);
    } else if (iface == "org.freedesktop.DBus.ObjectManager" && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> gone;
      m >> path >> gone;
      interfaces_removed(path, gone, out);
    } else if (iface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged") {
      std::string changed_iface;
      std::map<std::string, sdbus::Variant> raw;
      m >> changed_iface >> raw;
      properties_changed(m.getPath(), changed_iface, decode_all(raw), out);
    }
  } catch (const sdbus::Error&) {
    // A signal that does not have the documented shape changes nothing.
  }
  flush(out);
  return false;
}

void Tree::interfaces_added(const std::string& path, Interfaces added, Outbox& out) {
  // Both are read before the merge, which would hide what is new. An interface can also be added
  // to an object that exists already, such as Battery1 to a known device, so Device1 is tested and
  // not just the path.
  const bool new_device = added.count(kDeviceIface) && !objects_[path].count(kDeviceIface);
  const bool was_powered = powered(objects_, path);
  for (auto& [name, props] : added) {
    auto& slot = objects_[path][name];
    for (auto& [k, v] : props) slot[k] = std::move(v);
  }
  // A dongle plugged in again: its Adapter1 arrives with Powered already true.
  if (added.count(kAdapterIface) && !was_powered && powered(objects_, path))
    out.event(event_sinks_, path, state_event(types::CentralState::PoweredOn));
  if (new_device) {
    // The id comes first, because device_events returns at once without one. The same properties
    // are passed twice, since for a new device all of them count as changed.
    remember_id(path);
    device_events(path, objects_[path][kDeviceIface], objects_[path][kDeviceIface], true, out);
  }
  // The adapter's address is part of its devices' ids, so devices known before the adapter get
  // their final ids now.
  if (added.count(kAdapterIface))
    for (const auto& [device, ifaces] : objects_)
      if (ifaces.count(kDeviceIface) && under(device, path)) remember_id(device);
}

// Single interfaces can go, so each name is handled alone and the object is erased only when none
// is left. Events are built while the entry still exists: they need its Connected or Powered
// value, and for a device its adapter and id.
void Tree::interfaces_removed(const std::string& path, const std::vector<std::string>& gone, Outbox& out) {
  auto o = objects_.find(path);
  if (o == objects_.end()) return;
  for (const auto& name : gone) {
    auto i = o->second.find(name);
    if (i == o->second.end()) continue;
    if (name == kDeviceIface) {
      const auto* connected = get<bool>(i->second, "Connected");
      if (connected && *connected) {
        CentralEvent e;
        e.kind = CentralEvent::Kind::DeviceDisconnected;
        if (auto id = ids_.find(path); id != ids_.end()) e.id = id->second;
        out.event(event_sinks_, adapter_of(path), e);
      }
      link_down(path, out);
      ids_.erase(path);
    } else if (name == kAdapterIface) {
      const auto* on = get<bool>(i->second, "Powered");
      if (on && *on) out.event(event_sinks_, path, state_event(types::CentralState::PoweredOff));
    }
    o->second.erase(i);
  }
  if (o->second.empty()) objects_.erase(o);
}

void Tree::properties_changed(const std::string& path, const std::string& iface, Props changed, Outbox& out) {
  auto o = objects_.find(path);
  if (o == objects_.end() || !o->second.count(iface)) return;
  auto& props = o->second[iface];
  if (iface == kCharIface) {
    if (auto v = changed.find("Value"); v != changed.end()) {
      // Cuts the characteristic's path down to its device: in
      // /org/bluez/hci0/dev_X/service0a/char0b the search starts just past the slash of /dev_ and
      // stops at the slash before service0a, giving /org/bluez/hci0/dev_X.
      const std::string device = path.substr(0, path.find('/', path.find("/dev_") + 1));
      const auto subscribed = subscribed_.find(device);
      const bool wanted = subscribed != subscribed_.end() && subscribed->second.count(path);
      const auto* uuid_text = get<std::string>(props, "UUID");
      auto uuid = uuid_text ? c_utils::parse_peripheral_id(*uuid_text) : orvik::Result<Uuid>(orvik::err("no UUID"));
      // Value changes without a subscription are not passed on. A value that is not bytes, or a
      // characteristic without a readable UUID, leads to a logged warning in place of a
      // notification.
      if (wanted) {
        for (const auto& s : notify_sinks_) {
          if (s.device != device) continue;
          if (!v->second.as<Bytes>() || !uuid.ok())
            out.warnings.emplace_back(s.ex, fmt::format("Dropped a notification of {}: its Value has the D-Bus type "
                                                        "'{}', not 'ay'",
                                                        path, v->second.sig));
          else out.notes.emplace_back(s.tx, ValueNotification{uuid.value(), *v->second.as<Bytes>()});
        }
      }
    }
  }
  if (iface == kBatteryIface) {
    if (auto p = changed.find("Percentage"); p != changed.end()) {
      const auto subscribed = subscribed_.find(path);
      if (subscribed != subscribed_.end() && subscribed->second.count(kBatteryIface)) {
        for (const auto& s : notify_sinks_) {
          if (s.device != path) continue;
          const auto pct = int_prop<std::uint8_t>(changed, "Percentage");
          // The signature is checked too, as integers are widened on decoding and a Percentage of
          // another type could hold the same number.
          if (!pct || p->second.sig != "y")
            out.warnings.emplace_back(s.ex, fmt::format("Dropped a battery change of {}: Percentage has the D-Bus "
                                                        "type '{}', not 'y'",
                                                        path, p->second.sig));
          else out.notes.emplace_back(s.tx, ValueNotification{uuid_from_short(kBatteryLevel),
                                                              Bytes{*pct}});
        }
      }
    }
  }
  // Copied, not moved, because changed is still needed below. Properties the signal does not name
  // keep their old values.
  for (auto& [k, v] : changed) props[k] = v;
  if (iface == kDeviceIface) {
    if (changed.count("Address")) remember_id(path);
    device_events(path, props, changed, false, out);
  }
  if (iface == kAdapterIface) {
    if (auto p = changed.find("Powered"); p != changed.end())
      if (const auto* on = p->second.as<bool>())
        out.event(event_sinks_, path,
                  state_event(*on ? types::CentralState::PoweredOn : types::CentralState::PoweredOff));
    if (changed.count("Address"))
      for (const auto& [device, ifaces] : objects_)
        if (ifaces.count(kDeviceIface) && under(device, path)) remember_id(device);
  }
}

// Turns one change of a device into events, with mu_ held. device is the full set of properties
// and changed the part that is new; for a new device both are the same.
void Tree::device_events(const std::string& path, const Props& device, const Props& changed, bool added,
                         Outbox& out) {
  auto id = ids_.find(path);
  if (id == ids_.end()) return;
  const std::string adapter = adapter_of(path);
  using Kind = CentralEvent::Kind;
  auto event = [&](Kind kind) {
    CentralEvent e;
    e.kind = kind;
    e.id = id->second;
    return e;
  };
  // Judged by the full set: a change that carries only RSSI still passes when the known UUIDs
  // match.
  if (passes_filter_locked(adapter, device)) {
    static const char* kAdvertised[] = {"Name", "UUIDs", "RSSI", "ManufacturerData", "ServiceData"};
    const bool advertised = added || std::any_of(std::begin(kAdvertised), std::end(kAdvertised),
                                                 [&](const char* k) { return changed.count(k) > 0; });
    if (advertised) out.event(event_sinks_, adapter, event(added ? Kind::DeviceDiscovered : Kind::DeviceUpdated));
    if (const auto* md = get<std::map<std::uint16_t, Bytes>>(changed, "ManufacturerData"); md && !md->empty()) {
      auto e = event(Kind::ManufacturerDataAdvertisement);
      e.manufacturer_data = *md;
      out.event(event_sinks_, adapter, e);
    }
    if (const auto* sd = get<std::map<std::string, Bytes>>(changed, "ServiceData"); sd && !sd->empty()) {
      auto e = event(Kind::ServiceDataAdvertisement);
      for (const auto& [k, v] : *sd)
        if (auto u = c_utils::parse_peripheral_id(k); u.ok()) e.service_data[u.value()] = v;
      out.event(event_sinks_, adapter, e);
    }
    if (changed.count("UUIDs") && !uuid_list(changed).empty()) {
      auto e = event(Kind::ServicesAdvertisement);
      e.services = uuid_list(changed);
      out.event(event_sinks_, adapter, e);
    }
    if (const auto rssi = int_prop<std::int16_t>(changed, "RSSI"); rssi && !added) {
      auto e = event(Kind::RssiUpdate);
      e.rssi = *rssi;
      out.event(event_sinks_, adapter, e);
    }
  }
  // Connection events do not depend on the scan filter. A new device that is already connected is
  // reported as such; one that is not has lost no link, so nothing is sent.
  if (const auto* connected = get<bool>(changed, "Connected")) {
    if (*connected) out.event(event_sinks_, adapter, event(Kind::DeviceConnected));
    else if (!added) {
      out.event(event_sinks_, adapter, event(Kind::DeviceDisconnected));
      link_down(path, out);
    }
  }
  if (const auto* resolved = get<bool>(changed, "ServicesResolved"); resolved && *resolved && !added)
    out.event(event_sinks_, adapter, event(Kind::DeviceServicesModified));
}

// Ends the device's streams and forgets its subscriptions, so after a reconnect both have to be
// set up again. The closes wait in the Outbox until the lock is released.
void Tree::link_down(const std::string& device, Outbox& out) {
  subscribed_.erase(device);
  std::vector<NotifySink> keep;
  for (auto& s : notify_sinks_) {
    if (s.device == device) out.close_notes.push_back(s.tx);
    else keep.push_back(std::move(s));
  }
  notify_sinks_ = std::move(keep);
}

// Empties the copy when bluetoothd goes away or, with bus_lost, when the connection does, first
// reporting connected devices as disconnected and powered adapters as off. Scan filters are kept.
void Tree::vanish(bool bus_lost) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    present_ = false;
    for (const auto& [path, ifaces] : objects_) {
      auto d = ifaces.find(kDeviceIface);
      if (d != ifaces.end()) {
        const auto* connected = get<bool>(d->second, "Connected");
        auto id = ids_.find(path);
        if (connected && *connected && id != ids_.end()) {
          CentralEvent e;
          e.kind = CentralEvent::Kind::DeviceDisconnected;
          e.id = id->second;
          out.event(event_sinks_, adapter_of(path), e);
        }
      }
      if (powered(objects_, path)) out.event(event_sinks_, path, state_event(types::CentralState::PoweredOff));
    }
    for (auto& s : notify_sinks_) out.close_notes.push_back(s.tx);
    notify_sinks_.clear();
    subscribed_.clear();
    objects_.clear();
    ids_.clear();
    // Event streams outlive a restart of bluetoothd, so the PoweredOn from the next snapshot
    // reaches them. After the loss of the bus nothing more can come, so they end.
    if (bus_lost) {
      for (auto& s : event_sinks_) out.close_events.push_back(s.tx);
      event_sinks_.clear();
    }
  }
  flush(out);
}

std::vector<std::string> Tree::adapter_paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, ifaces] : objects_)
    if (ifaces.count(kAdapterIface)) out.push_back(path);
  return out;
}

// Returns a copy, as the bus thread may change the original as soon as the lock is released.
std::optional<Props> Tree::props(const std::string& path, const std::string& iface) const {
  std::lock_guard lock(mu_);
  auto o = objects_.find(path);
  if (o == objects_.end()) return std::nullopt;
  auto i = o->second.find(iface);
  if (i == o->second.end()) return std::nullopt;
  return i->second;
}

std::optional<std::string> Tree::device_path(const std::string& adapter, const Uuid& id) const {
  std::lock_guard lock(mu_);
  for (const auto& [path, known] : ids_)
    if (known == id && adapter_of(path) == adapter) return path;
  return std::nullopt;
}

std::optional<Uuid> Tree::id_of(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(device);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Tree::device_paths(const std::string& adapter) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, id] : ids_)
    if (adapter_of(path) == adapter) out.push_back(path);
  return out;
}

std::vector<CharEntry> Tree::characteristics(const std::string& device) const {
  std::lock_guard lock(mu_);
  std::vector<CharEntry> out;
  bool has_battery_level = false;
  // Walks only the device's part of the ordered map. The slash sorts before the letters, digits
  // and underscore that D-Bus paths allow, so the children directly follow the device's own path
  // and the first path not under it ends the walk.
  for (auto it = objects_.upper_bound(device); it != objects_.end() && under(it->first, device); ++it) {
    auto c = it->second.find(kCharIface);
    if (c == it->second.end()) continue;
    const auto* uuid_text = get<std::string>(c->second, "UUID");
    const auto* service_path = get<std::string>(c->second, "Service");
    if (!uuid_text || !service_path) continue;
    auto uuid = c_utils::parse_peripheral_id(*uuid_text);
    if (!uuid.ok()) continue;
    CharEntry e;
    e.c.uuid = uuid.value();
    e.c.properties = flag_bits(c->second);
    e.path = it->first;
    if (auto s = objects_.find(*service_path); s != objects_.end())
      if (auto si = s->second.find(kServiceIface); si != s->second.end())
        if (const auto* su = get<std::string>(si->second, "UUID"))
          if (auto parsed = c_utils::parse_peripheral_id(*su); parsed.ok()) e.c.service_uuid = parsed.value();
    e.mtu = int_prop<std::uint16_t>(c->second, "MTU");
    if (e.c.uuid == uuid_from_short(kBatteryLevel)) has_battery_level = true;
    out.push_back(std::move(e));
  }
  // Stock bluetoothd keeps the battery service for itself and shows Battery1 instead.
  if (!has_battery_level)
    if (auto o = objects_.find(device); o != objects_.end() && o->second.count(kBatteryIface)) {
      // Leaves path empty, which is how BluezPeripheral tells this entry apart: it reads
      // Percentage from the tree and sends no GATT call. A real Battery Level characteristic rules
      // it out, so that UUID is not listed a second time.
      CharEntry e;
      e.c.uuid = uuid_from_short(kBatteryLevel);
      e.c.service_uuid = uuid_from_short(kBatteryService);
      e.c.properties = READ | NOTIFY;
      out.push_back(std::move(e));
    }
  return out;
}

void Tree::add_event_sink(const std::string& adapter, orvik::runtime::QueueSender<CentralEvent> tx,
                          asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  event_sinks_.push_back({adapter, std::move(tx), std::move(ex)});
}

void Tree::add_notification_sink(const std::string& device, orvik::runtime::QueueSender<ValueNotification> tx,
                                 asio::any_io_executor ex) {
  std::unique_lock lock(mu_);
  // The pointer leads into objects_, so it is used only while the lock is held. Check and
  // insertion share one lock; otherwise the link could drop in between and link_down would miss
  // the new sink.
  const auto* connected = [&]() -> const bool* {
    auto o = objects_.find(device);
    if (o == objects_.end()) return nullptr;
    auto d = o->second.find(kDeviceIface);
    return d == o->second.end() ? nullptr : get<bool>(d->second, "Connected");
  }();
  if (!connected || !*connected) {
    lock.unlock();
    tx.close();  // a stream asked for on a dropped link ends at once
    return;
  }
  notify_sinks_.push_back({device, std::move(tx), std::move(ex)});
}

// The key is a characteristic's path or, for Battery1, the interface name. One unsubscribe removes
// it, however often subscribe was called.
void Tree::subscribe(const std::string& device, const std::string& key) {
  std::lock_guard lock(mu_);
  subscribed_[device].insert(key);
}

void Tree::unsubscribe(const std::string& device, const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = subscribed_.find(device); it != subscribed_.end()) it->second.erase(key);
}

void Tree::set_scan_filter(const std::string& adapter, std::vector<Uuid> services) {
  std::lock_guard lock(mu_);
  filters_[adapter] = std::move(services);
}

// Applies no scan filter; start_scan asks passes_filter first.
void Tree::emit(const std::string& adapter, const CentralEvent& e) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    out.event(event_sinks_, adapter, e);
  }
  flush(out);
}

}  // namespace kx_ble_core::platform::bluez

/*
 * Simulates a BLE radio in memory, so code written against the platform interfaces runs without
 * hardware. One process-wide Radio holds the state, guarded by its mutex; manager, adapter and
 * peripheral objects are thin handles that look that state up again on each call. Free functions
 * configure the radio, inject failures and read back what happened. Central events go through
 * broadcast() to the open event streams, and values go from notify() to a peripheral's
 * notification streams. Add a peripheral before configuring it by id, then connect, discover and
 * subscribe before expecting notifications.
 */
#include "kx-ble-core/src/platform/sim.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace kx_ble_core::platform::sim {

namespace {

// 1,048,576 entries per stream, for event and notification streams alike. Senders use try_send
// under the radio's lock and never wait for a reader.
constexpr std::size_t kStreamCapacity = std::size_t{1} << 20;

using Clock = std::chrono::steady_clock;

// Configuration, session and injected behaviour of one peripheral. link_down() clears only the
// session part (connected, discovered_at, subscribed, streams); recorded writes, errors, handler
// and delay survive a reconnect.
struct SimPeripheralState {
  PeripheralConfig cfg;
  bool connected = false;
  // Empty until services are discovered on the current link; the appear_after delays count from
  // here.
  std::optional<Clock::time_point> discovered_at;
  std::set<Uuid> subscribed;
  std::vector<orvik::runtime::QueueSender<ValueNotification>> streams;
  std::vector<WriteRecord> writes;
  std::optional<std::string> connect_error;
  std::optional<std::string> disconnect_error;
  std::map<Uuid, std::string> subscribe_errors;
  std::optional<std::string> write_error;
  // Counts down only while write_error is set.
  std::size_t writes_before_error = 0;
  // Shared so that write() can take a reference under the lock and call the handler after
  // releasing it, even if it is replaced meanwhile.
  std::shared_ptr<const WriteHandler> handler;
  std::chrono::milliseconds write_delay{0};
};

// mu guards the other fields. It is not recursive, so helpers that take a Radio& or a
// SimPeripheralState& expect the caller to hold it and must not lock it again.
struct Radio {
  std::mutex mu;
  std::size_t adapter_count = 1;
  bool powered = true;
  std::optional<std::string> listing_error, info_error, events_error, scan_error, notifications_error;
  bool scanning = false;
  // Empty lets every peripheral through. It outlives the scan so that last_scan_filter() can still
  // report it.
  std::vector<Uuid> filter;
  std::size_t starts = 0, stops = 0;
  std::vector<orvik::runtime::QueueSender<CentralEvent>> event_streams;
  std::map<Uuid, SimPeripheralState> peripherals;  // ordered by id, as a radio's cache would be
};

Radio& radio() {
  static Radio* r = new Radio();  // never destroyed: streams may outlive static destruction
  return *r;
}

// With the radio's lock held.
void broadcast(Radio& r, const CentralEvent& e) {
  // Rebuilds the list while sending, which drops streams whose reader is gone. Any result other
  // than Closed keeps the stream for later events.
  std::vector<orvik::runtime::QueueSender<CentralEvent>> live;
  for (auto& s : r.event_streams)
    if (s.try_send(e) != orvik::runtime::TrySend::Closed) live.push_back(std::move(s));
  r.event_streams = std::move(live);
}

// One shared service is enough: filter {A, B} passes a peripheral advertising {B, C}, while one
// advertising nothing passes only an empty filter.
bool passes_filter(const Radio& r, const PeripheralConfig& p) {
  if (r.filter.empty()) return true;
  for (const auto& s : p.advertised_services)
    if (std::find(r.filter.begin(), r.filter.end(), s) != r.filter.end()) return true;
  return false;
}

// Closing comes before clearing so that readers see the end of the stream. Needs the radio's lock.
void end_notification_streams(SimPeripheralState& p) {
  for (auto& s : p.streams) s.close();
  p.streams.clear();
}

// The link went down (by request or not): the platform forgets the GATT session.
void link_down(Radio& r, SimPeripheralState& p) {
  // Both callers check connected first, so a link that is already down produces no second event.
  // The session is cleared before the event goes out.
  p.connected = false;
  p.discovered_at.reset();
  p.subscribed.clear();
  end_notification_streams(p);
  CentralEvent e;
  e.kind = CentralEvent::Kind::DeviceDisconnected;
  e.id = p.cfg.id;
  broadcast(r, e);
}

// Computed afresh from the time since discovery. With appear_after at 200 ms, a call 150 ms after
// discovery leaves the characteristic out and one at 200 ms includes it. Before discovery the list
// is empty.
std::vector<Characteristic> visible_characteristics(const SimPeripheralState& p) {
  std::vector<Characteristic> out;
  if (!p.discovered_at) return out;
  auto elapsed = Clock::now() - *p.discovered_at;
  for (const auto& svc : p.cfg.services)
    for (const auto& c : svc.characteristics)
      if (elapsed >= c.appear_after) out.push_back({c.uuid, svc.uuid, c.properties});
  return out;
}

// Service and characteristic must both match, since the same characteristic UUID may occur under
// two services. Only the configuration is consulted, not discovery or appear_after. The pointer
// leads into the radio's state, so use it only while the lock is held.
CharacteristicConfig* find_config(SimPeripheralState& p, const Characteristic& c) {
  for (auto& svc : p.cfg.services) {
    if (svc.uuid != c.service_uuid) continue;
    for (auto& cfg : svc.characteristics)
      if (cfg.uuid == c.uuid) return &cfg;
  }
  return nullptr;
}

std::string not_found(const Uuid& id) { return fmt::format("Peripheral {} not found", uuid_text(id)); }

// Holds just the id, so several handles to one peripheral see the same state. A handle outlives
// the removal of its peripheral: its operations then report "not found", and work again if the id
// is added back.
class SimPeripheral final : public Peripheral {
 public:
  explicit SimPeripheral(Uuid id) : id_(id) {}
  Uuid id() const override { return id_; }

  // Needs no connection. A peripheral without properties is a success holding an empty optional,
  // distinct from the error for an unknown id. As in the other locking coroutines here, no
  // co_await happens while the lock is held.
  asio::awaitable<orvik::Result<std::optional<PeripheralProperties>>> properties() override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    auto it = r.peripherals.find(id_);
    if (it == r.peripherals.end()) co_return orvik::err(not_found(id_));
    const auto& s = it->second.cfg;
    if (!s.has_properties) co_return std::optional<PeripheralProperties>{};
    PeripheralProperties props;
    props.local_name = s.local_name;
    props.services = s.advertised_services;
    props.rssi = s.rssi;
    props.manufacturer_data = s.manufacturer_data;
    co_return std::optional<PeripheralProperties>(std::move(props));
  }

  // Power and the injected error are tested before the current state, so they fail even a
  // peripheral that is already connected. Otherwise connecting again succeeds without a second
  // event.
  asio::awaitable<orvik::Result<void>> connect() override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    auto* p = find(r);
    if (!p) co_return orvik::err(not_found(id_));
    if (!r.powered) co_return orvik::err("Bluetooth adapter is powered off");
    if (p->connect_error) co_return orvik::err(*p->connect_error);
    if (!p->connected) {
      p->connected = true;
      CentralEvent e;
      e.kind = CentralEvent::Kind::DeviceConnected;
      e.id = id_;
      broadcast(r, e);
    }
    co_return orvik::Result<void>{};
  }

  // An injected error leaves the link up. Disconnecting an unconnected peripheral succeeds and
  // sends no event.
  asio::awaitable<orvik::Result<void>> disconnect() override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    auto* p = find(r);
    if (!p) co_return orvik::err(not_found(id_));
    if (p->disconnect_error) co_return orvik::err(*p->disconnect_error);
    if (p->connected) link_down(r, *p);
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<void>> discover_services() override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    auto* p = find(r);
    if (!p) co_return orvik::err(not_found(id_));
    if (!p->connected) co_return orvik::err("Peripheral is not connected");
    // Discovering again on the same link keeps the first time, so characteristics already visible
    // do not vanish. A new link starts afresh because link_down() resets it.
    if (!p->discovered_at) p->discovered_at = Clock::now();
    co_return orvik::Result<void>{};
  }

  // This call has no error result, so an unknown id gives the same empty list as a peripheral not
  // yet discovered.
  std::vector<Characteristic> characteristics() const override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    auto it = r.peripherals.find(id_);
    if (it == r.peripherals.end()) return {};
    return visible_characteristics(it->second);
  }

  asio::awaitable<orvik::Result<Bytes>> read(const Characteristic& c) override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    auto* p = find(r);
    if (!p) co_return orvik::err(not_found(id_));
    if (!p->connected) co_return orvik::err("Peripheral is not connected");
    auto* cfg = find_config(*p, c);
    if (!cfg) co_return orvik::err("Characteristic not found");
    if (!(cfg->properties & READ)) co_return orvik::err("Characteristic does not support read");
    if (cfg->read_error) co_return orvik::err(*cfg->read_error);
    co_return cfg->value;
  }

  // Works in two locked sections with the delay between them. Only the delay is carried over from
  // the first; an unknown id skips the wait and fails in the second.
  asio::awaitable<orvik::Result<void>> write(const Characteristic& c, Bytes data, WriteType type) override {
    std::shared_ptr<const WriteHandler> handler;
    std::chrono::milliseconds delay{0};
    {
      auto& r = radio();
      std::lock_guard lock(r.mu);
      if (auto* p = find(r)) delay = p->write_delay;
    }
    // The mutex is free while the coroutine is suspended, so the link can drop or the
    // configuration change during the wait.
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    {
      auto& r = radio();
      std::lock_guard lock(r.mu);
      // Looked up anew, because the peripheral may have been removed or disconnected during the
      // delay.
      auto* p = find(r);
      if (!p) co_return orvik::err(not_found(id_));
      if (!p->connected) co_return orvik::err("Peripheral is not connected");
      auto* cfg = find_config(*p, c);
      if (!cfg) co_return orvik::err("Characteristic not found");
      // The two write types need different property bits: the headset's write characteristic has
      // only WRITE_WITHOUT_RESPONSE, so a WithResponse write to it is refused.
      std::uint8_t need = type == WriteType::WithResponse ? WRITE : WRITE_WITHOUT_RESPONSE;
      if (!(cfg->properties & need)) co_return orvik::err("Characteristic does not support this write type");
      // With a count of 2, two writes pass (2 to 1, 1 to 0) and the third and later ones fail
      // until the error is cleared. Writes refused by the checks above do not use up the count.
      if (p->write_error) {
        if (p->writes_before_error == 0) co_return orvik::err(*p->write_error);
        --p->writes_before_error;
      }
      // Recorded before the handler runs, so a handler that calls writes() finds this write in the
      // list.
      p->writes.push_back({c.uuid, data, type});
      handler = p->handler;
    }
    // Called without the lock, as notify() takes the same mutex and would deadlock. The write
    // completes only after the handler returns, so a reply may be queued before the writer
    // resumes.
    if (handler) (*handler)(id_, c.uuid, data);
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<void>> subscribe(const Characteristic& c) override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    auto* p = find(r);
    if (!p) co_return orvik::err(not_found(id_));
    if (!p->connected) co_return orvik::err("Peripheral is not connected");
    // Tested before the characteristic lookup, so the injected text wins even for a characteristic
    // that is not configured.
    if (auto e = p->subscribe_errors.find(c.uuid); e != p->subscribe_errors.end()) co_return orvik::err(e->second);
    auto* cfg = find_config(*p, c);
    if (!cfg) co_return orvik::err("Characteristic not found");
    if (!(cfg->properties & (NOTIFY | INDICATE))) co_return orvik::err("Characteristic does not support notify");
    // A set, so subscribing twice changes nothing. Subscriptions belong to the peripheral, not to
    // a stream: each open stream receives the values of every subscribed characteristic.
    p->subscribed.insert(c.uuid);
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<std::shared_ptr<Stream<ValueNotification>>>> notifications() override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    auto* p = find(r);
    if (!p) co_return orvik::err(not_found(id_));
    if (r.notifications_error) co_return orvik::err(*r.notifications_error);
    // The sender stays with the radio and the receiver goes to the caller. Earlier values are not
    // replayed, so open the stream before the first expected notification.
    auto [tx, rx] = orvik::runtime::bounded_queue<ValueNotification>(kStreamCapacity);
    // A stream asked for on a dropped link ends at once.
    if (p->connected) p->streams.push_back(std::move(tx));
    else tx.close();
    co_return std::make_shared<Stream<ValueNotification>>(std::move(rx));
  }

  std::string debug_text() const override { return fmt::format("Peripheral({})", uuid_text(id_)); }

 private:
  // Null for an unknown id. The pointer is good only under the lock, since removal erases the
  // entry.
  SimPeripheralState* find(Radio& r) {
    auto it = r.peripherals.find(id_);
    return it == r.peripherals.end() ? nullptr : &it->second;
  }
  Uuid id_;
};

// Adapters share the one radio, so a scan started through one is a scan for them all. The index
// only appears in texts.
class SimAdapter final : public Adapter {
 public:
  explicit SimAdapter(std::size_t index) : index_(index) {}

  asio::awaitable<orvik::Result<std::string>> adapter_info() override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    if (r.info_error) co_return orvik::err(*r.info_error);
    co_return fmt::format("Simulated adapter sim{}", index_);
  }

  asio::awaitable<orvik::Result<std::shared_ptr<Stream<CentralEvent>>>> events() override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    if (r.events_error) co_return orvik::err(*r.events_error);
    auto [tx, rx] = orvik::runtime::bounded_queue<CentralEvent>(kStreamCapacity);
    // Delivers only events sent from now on; open the stream before start_scan() to catch its
    // first discoveries.
    r.event_streams.push_back(std::move(tx));
    co_return std::make_shared<Stream<CentralEvent>>(std::move(rx));
  }

  asio::awaitable<orvik::Result<void>> start_scan(ScanFilter filter) override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    if (r.scan_error) co_return orvik::err(*r.scan_error);
    if (!r.powered) co_return orvik::err("Bluetooth adapter is powered off");
    // Refused starts return before this and are not counted.
    ++r.starts;
    r.scanning = true;
    // Must be set before the loop, because passes_filter() reads it from the radio.
    r.filter = std::move(filter.services);
    // Peripherals already present are reported at once, in id order. A further start replaces the
    // filter and reports the matches again.
    for (const auto& [id, p] : r.peripherals) {
      if (!passes_filter(r, p.cfg)) continue;
      CentralEvent e;
      e.kind = CentralEvent::Kind::DeviceDiscovered;
      e.id = id;
      broadcast(r, e);
    }
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<void>> stop_scan() override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    // Counts each call, even when no scan was running.
    ++r.stops;
    r.scanning = false;
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<std::shared_ptr<Peripheral>>> peripheral(const Uuid& id) override {
    auto& r = radio();
    std::lock_guard lock(r.mu);
    if (!r.peripherals.count(id)) co_return orvik::err(not_found(id));
    co_return std::shared_ptr<Peripheral>(std::make_shared<SimPeripheral>(id));
  }

  std::string debug_text() const override { return fmt::format("SimAdapter {{ index: {} }}", index_); }

 private:
  std::size_t index_;
};

class SimManager final : public Manager {
 public:
  asio::awaitable<orvik::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    std::size_t count;
    {
      auto& r = radio();
      std::lock_guard lock(r.mu);
      if (r.listing_error) co_return orvik::err(*r.listing_error);
      count = r.adapter_count;
    }
    std::vector<std::shared_ptr<Adapter>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::make_shared<SimAdapter>(i));
    co_return out;
  }
  std::string debug_text() const override { return "SimManager"; }
};

// Runs f under the radio's lock, at most once and before returning, which is why callers may
// capture by reference and move from their arguments. An unknown id is silently ignored. f must
// not call a function that locks the radio again.
template <typename F>
void with_peripheral(const Uuid& id, F&& f) {
  auto& r = radio();
  std::lock_guard lock(r.mu);
  auto it = r.peripherals.find(id);
  if (it != r.peripherals.end()) f(r, it->second);
}

}  // namespace

void reset() {
  auto& r = radio();
  std::lock_guard lock(r.mu);
  // Streams are closed before the lists are emptied, so waiting readers see an end.
  for (auto& s : r.event_streams) s.close();
  for (auto& [id, p] : r.peripherals) end_notification_streams(p);
  r.event_streams.clear();
  r.peripherals.clear();
  r.adapter_count = 1;
  r.powered = true;
  r.listing_error.reset();
  r.info_error.reset();
  r.events_error.reset();
  r.scan_error.reset();
  r.notifications_error.reset();
  r.scanning = false;
  r.filter.clear();
  r.starts = r.stops = 0;
}

void set_adapter_count(std::size_t count) {
  std::lock_guard lock(radio().mu);
  radio().adapter_count = count;
}

// Generates one locked setter per failure field of Radio; passing nothing clears the failure.
#define ORVIK_SIM_FAILURE(fn, member)                    \
  void fn(std::optional<std::string> error) {            \
    std::lock_guard lock(radio().mu);                    \
    radio().member = std::move(error);                   \
  }
ORVIK_SIM_FAILURE(fail_adapter_listing, listing_error)
ORVIK_SIM_FAILURE(fail_adapter_info, info_error)
ORVIK_SIM_FAILURE(fail_event_stream, events_error)
ORVIK_SIM_FAILURE(fail_scan_start, scan_error)
ORVIK_SIM_FAILURE(fail_notifications, notifications_error)
#undef ORVIK_SIM_FAILURE

void set_powered(bool on) {
  auto& r = radio();
  std::lock_guard lock(r.mu);
  r.powered = on;
  // Powering off ends the scan without counting a stop, and powering on does not resume it.
  // Existing links are left as they are.
  if (!on) r.scanning = false;
  CentralEvent e;
  e.kind = CentralEvent::Kind::StateUpdate;
  e.state = on ? types::CentralState::PoweredOn : types::CentralState::PoweredOff;
  broadcast(r, e);
}

void add_peripheral(PeripheralConfig cfg) {
  auto& r = radio();
  std::lock_guard lock(r.mu);
  // Copied first, because cfg is moved from below.
  Uuid id = cfg.id;
  auto& slot = r.peripherals[id];
  // Ends the streams of a peripheral being replaced. The next line then discards its connection,
  // subscriptions, recorded writes and injected errors, and no disconnection event is sent.
  end_notification_streams(slot);
  slot = SimPeripheralState{};
  slot.cfg = std::move(cfg);
  if (r.scanning && passes_filter(r, slot.cfg)) {
    CentralEvent e;
    e.kind = CentralEvent::Kind::DeviceDiscovered;
    e.id = id;
    broadcast(r, e);
  }
}

// Ends the notification streams but sends no disconnection event.
void remove_peripheral(const Uuid& id) {
  auto& r = radio();
  std::lock_guard lock(r.mu);
  auto it = r.peripherals.find(id);
  if (it == r.peripherals.end()) return;
  end_notification_streams(it->second);
  r.peripherals.erase(it);
}

void advertise(const Uuid& id) {
  with_peripheral(id, [](Radio& r, SimPeripheralState& p) {
    if (!r.scanning || !passes_filter(r, p.cfg)) return;
    CentralEvent e;
    e.kind = CentralEvent::Kind::DeviceUpdated;
    e.id = p.cfg.id;
    broadcast(r, e);
  });
}

// Changes no radio state: a DeviceConnected event sent this way does not make is_connected() true.
void emit(CentralEvent event) {
  auto& r = radio();
  std::lock_guard lock(r.mu);
  broadcast(r, event);
}

void set_connect_error(const Uuid& id, std::optional<std::string> error) {
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) { p.connect_error = std::move(error); });
}
void set_disconnect_error(const Uuid& id, std::optional<std::string> error) {
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) { p.disconnect_error = std::move(error); });
}
// Clearing erases the entry, since subscribe() treats its mere presence as a failure.
void set_subscribe_error(const Uuid& id, const Uuid& characteristic, std::optional<std::string> error) {
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) {
    if (error) p.subscribe_errors[characteristic] = std::move(*error);
    else p.subscribe_errors.erase(characteristic);
  });
}
void set_write_error(const Uuid& id, std::optional<std::string> error, std::size_t after) {
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) {
    p.write_error = std::move(error);
    // Setting the error again restarts the count.
    p.writes_before_error = after;
  });
}
void set_write_handler(const Uuid& id, WriteHandler handler) {
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) {
    // An empty function becomes a null pointer, which write() skips; calling an empty
    // std::function would throw.
    p.handler = handler ? std::make_shared<const WriteHandler>(std::move(handler)) : nullptr;
  });
}
// Read when a write begins, so writes already waiting keep their old delay.
void set_write_delay(const Uuid& id, std::chrono::milliseconds delay) {
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) { p.write_delay = delay; });
}
// Ignores an injected disconnect error, unlike disconnect().
void drop_connection(const Uuid& id) {
  with_peripheral(id, [](Radio& r, SimPeripheralState& p) {
    if (p.connected) link_down(r, p);
  });
}
// The value goes only to the streams; reads keep returning the configured value until set_value()
// changes it.
void notify(const Uuid& id, const Uuid& characteristic, Bytes value) {
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) {
    if (!p.connected || !p.subscribed.count(characteristic)) return;
    for (auto& s : p.streams) s.try_send(ValueNotification{characteristic, value});
  });
}
// Sets the characteristic under every service that has it, and sends no notification.
void set_value(const Uuid& id, const Uuid& characteristic, Bytes value) {
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) {
    for (auto& svc : p.cfg.services)
      for (auto& c : svc.characteristics)
        if (c.uuid == characteristic) c.value = value;
  });
}

// A copy taken under the lock. An unknown id looks the same as a peripheral without writes.
std::vector<WriteRecord> writes(const Uuid& id) {
  std::vector<WriteRecord> out;
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) { out = p.writes; });
  return out;
}
void clear_writes(const Uuid& id) {
  with_peripheral(id, [](Radio&, SimPeripheralState& p) { p.writes.clear(); });
}
bool is_connected(const Uuid& id) {
  bool out = false;
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) { out = p.connected; });
  return out;
}
// In UUID order, not in the order of subscribing.
std::vector<Uuid> subscriptions(const Uuid& id) {
  std::vector<Uuid> out;
  with_peripheral(id, [&](Radio&, SimPeripheralState& p) { out.assign(p.subscribed.begin(), p.subscribed.end()); });
  return out;
}
bool scan_running() {
  std::lock_guard lock(radio().mu);
  return radio().scanning;
}
std::vector<Uuid> last_scan_filter() {
  std::lock_guard lock(radio().mu);
  return radio().filter;
}
std::size_t scan_start_count() {
  std::lock_guard lock(radio().mu);
  return radio().starts;
}
std::size_t scan_stop_count() {
  std::lock_guard lock(radio().mu);
  return radio().stops;
}

// Managers hold no state, so each one made here works on the same radio.
std::shared_ptr<Manager> create_manager() { return std::make_shared<SimManager>(); }

namespace {
// One byte per char, without a terminating zero.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

// Only builds the configuration; the headset exists on the radio once the result is passed to
// add_peripheral().
PeripheralConfig headset_peripheral(const HeadsetConfig& cfg) {
  PeripheralConfig p;
  p.id = cfg.id;
  p.local_name = cfg.name;
  p.advertised_services = {kHeadsetService};
  p.rssi = cfg.rssi;
  // Initialisers are positional: uuid, properties, value, read_error, appear_after. The battery
  // level is a one-byte value, 87 giving 0x57, and the empty last field means visible right after
  // discovery.
  p.services = {
      ServiceConfig{kHeadsetService,
                  {CharacteristicConfig{kHeadsetNotify, NOTIFY, {}, std::nullopt, {}},
                   CharacteristicConfig{kHeadsetWrite, WRITE_WITHOUT_RESPONSE, {}, std::nullopt, {}}}},
      ServiceConfig{uuid_from_short(0x180F),
                  {CharacteristicConfig{uuid_from_short(0x2A19), READ | NOTIFY, {cfg.battery}, std::nullopt, {}}}},
      ServiceConfig{uuid_from_short(0x180A),
                  {
                      CharacteristicConfig{uuid_from_short(0x2A29), READ, text_bytes("Orvik Simulated"), std::nullopt, {}},
                      CharacteristicConfig{uuid_from_short(0x2A24), READ, text_bytes("SIM-HS1"), std::nullopt, {}},
                      CharacteristicConfig{uuid_from_short(0x2A25), READ, text_bytes(cfg.serial), std::nullopt, {}},
                      CharacteristicConfig{uuid_from_short(0x2A27), READ, text_bytes("rev-A"), std::nullopt, {}},
                      CharacteristicConfig{uuid_from_short(0x2A26), READ, text_bytes("1.0.0"), std::nullopt, {}},
                  }},
  };
  return p;
}

}  // namespace kx_ble_core::platform::sim

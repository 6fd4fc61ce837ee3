/*
 * Implements the platform layer's manager, adapter and peripheral on top of BlueZ, reached over
 * the D-Bus system bus. Lookups of properties, characteristics and object paths are answered from
 * an in-memory tree that bus signals and object listings update, while actions go out as D-Bus
 * calls that coroutines await. Listing the adapters comes first: it opens or reuses the session
 * and fills the tree, and the adapters and peripherals made from it share that session. Events and
 * notifications leave the tree through bounded queues wrapped as streams.
 */
#include "kx-ble-core/src/platform/bluez/bluez.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kx-ble-core/src/platform/bluez/bus.hpp"
#include "kx-ble-core/src/platform/bluez/tree.hpp"
#include "runtime/runtime.hpp"

namespace kx_ble_core::platform::bluez {

namespace {

using namespace std::chrono_literals;

// Limit for the D-Bus calls below other than Connect, which has its own longer one.
constexpr auto kCallTimeout = 5000ms;
// Bounds the caller's wait, not the opening itself: the thread in session() keeps running after
// it.
constexpr auto kOpenTimeout = 5000ms;
// bluetoothd gives up a LE connection attempt on its own well before this.
constexpr auto kConnectTimeout = 30000ms;
// Counted from the start of discover_services(), not from the connection.
constexpr auto kResolveTimeout = 10000ms;
// 1 << 16 is 65536 queued items (events or notifications, not bytes) for each stream.
constexpr std::size_t kStreamCapacity = std::size_t{1} << 16;

// What one opened system-bus connection shares: the bus and our copy of org.bluez's tree.
struct Session {
  std::shared_ptr<Bus> bus;
  // Shared because the bus's handlers and pending reply handlers hold it too, so it must outlive
  // whichever of them finishes last.
  std::shared_ptr<Tree> tree;
};

std::mutex& sessions_mu() {
  // Allocated once and never freed, so a detached opening thread can still lock it while the
  // process exits.
  static auto* mu = new std::mutex;
  return *mu;
}
// Sessions are never destroyed: a bus's thread may still hand work to its tree while the
// process ends, and a lost bus costs only its memory.
std::vector<std::shared_ptr<Session>>& sessions() {
  // Guarded by sessions_mu(). Only the last entry is considered for reuse; earlier ones stay for
  // the objects that still refer to them.
  static auto* all = new std::vector<std::shared_ptr<Session>>;
  return *all;
}

// org.bluez has an owner again: its objects are read afresh, so adapters that come back
// powered are reported (bluetoothd may announce them before we listen, or not at all).
void take_snapshot(Bus& bus, const std::shared_ptr<Tree>& tree) {
  // Sent without waiting for the answer, as this is called from the signal handler. The reply
  // handler holds the tree by shared pointer, so it stays valid until the reply comes.
  bus.send_call(
      "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
      [tree](sdbus::MethodReply* reply, std::optional<std::string>) {
        // Without an answer the copy stays empty until bluetoothd announces its objects.
        if (!reply) return;
        // The reply is read completely before replace() is entered, so one that cannot be decoded
        // leaves the tree as it was, and the exception stays inside the handler.
        try {
          tree->replace(read_managed_objects(*reply));
        } catch (const sdbus::Error&) {
        }
      },
      kCallTimeout);
}

// The live session, or a new one. Opening authenticates with the bus daemon synchronously
// inside sd-bus, so it runs on a thread of its own: a daemon that accepts the connection and
// then never answers costs that thread's time, never an asio thread's.
asio::awaitable<orvik::Result<std::shared_ptr<Session>>> session() {
  {
    // The lock ends with this block, before the co_await below: a coroutine may resume on another
    // thread, and a mutex must be released by the thread that locked it.
    std::lock_guard lock(sessions_mu());
    if (!sessions().empty() && sessions().back()->bus->alive()) co_return sessions().back();
  }
  auto [tx, rx] = orvik::runtime::oneshot<orvik::Result<std::shared_ptr<Session>>>();
  orvik::runtime::note_thread_started();
  // The thread owns its sender and refers to nothing in the coroutine's frame, so it can outlive a
  // caller that has stopped waiting.
  std::thread([tx = std::move(tx)]() mutable {
    auto tree = std::make_shared<Tree>();
    auto bus = Bus::open_system(
        [tree](Bus& bus, sdbus::Message& m) {
          // A true result is the cue to read the objects again. The bus comes in as a parameter;
          // capturing a shared pointer to it in its own handler would form a cycle.
          if (tree->on_signal(m)) take_snapshot(bus, tree);
        },
        [tree] { tree->vanish(true); });
    // Nothing is added to the list on failure, so the next call tries to open the bus again.
    if (!bus.ok()) {
      tx.send(orvik::err(bus.error()));
      return;
    }
    auto s = std::make_shared<Session>(Session{bus.value(), tree});
    {
      // Stored before the result is sent, so a caller that resumes and asks again finds this
      // session. One opened after the caller's timeout is kept as well and can serve a later call.
      std::lock_guard lock(sessions_mu());
      sessions().push_back(s);
    }
    tx.send(std::move(s));
  }).detach();
  // Two layers of result: r tells whether an answer came in time, and the value inside is the
  // outcome of opening, which may itself be an error and is passed on unchanged.
  auto r = co_await rx.receive(kOpenTimeout);
  if (r.ok()) co_return std::move(*r.value);
  co_return orvik::err(fmt::format("Cannot connect to the D-Bus system bus: no answer within {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(kOpenTimeout).count()));
}

// compare() clips its range to the end of s, so an s shorter than the prefix is simply unequal.
bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Answers that mean the wanted state already holds (or is being reached).
bool already(const std::string& error) {
  // Applied to Connect, StartNotify and StartDiscovery, so asking again for one of these states
  // counts as success.
  return starts_with(error, "org.bluez.Error.AlreadyConnected") || starts_with(error, "org.bluez.Error.InProgress");
}

// Decoder for calls where only success or failure matters; the bool merely gives call() a value
// type.
bool ok_reply(sdbus::MethodReply&) { return true; }

// Null when the object or the property is absent. The result points into p, so p must outlive it:
// callers keep the looked-up properties in a local variable and never pass a temporary.
template <typename T>
const T* prop(const std::optional<Props>& p, const char* name) {
  if (!p) return nullptr;
  auto it = p->find(name);
  return it == p->end() ? nullptr : it->second.as<T>();
}

// One device, identified by its object path. Connection state and characteristics are not cached
// here but looked up in the session's tree on each call, so two objects for the same path see the
// same state.
class BluezPeripheral final : public Peripheral {
 public:
  BluezPeripheral(std::shared_ptr<Session> s, std::string path, Uuid id)
      : s_(std::move(s)), path_(std::move(path)), id_(id) {}

  Uuid id() const override { return id_; }

  asio::awaitable<orvik::Result<std::optional<PeripheralProperties>>> properties() override {
    auto device = s_->tree->props(path_, kDeviceIface);
    if (!device) co_return orvik::err(gone());
    PeripheralProperties p;
    // Alias falls back to the address when the device advertises no name.
    if (const auto* name = prop<std::string>(device, "Name")) p.local_name = *name;
    // Entries that do not parse as a UUID are skipped and the rest are kept; the same goes for the
    // service data keys below.
    if (const auto* list = prop<std::vector<std::string>>(device, "UUIDs"))
      for (const auto& s : *list)
        if (auto u = c_utils::parse_peripheral_id(s); u.ok()) p.services.push_back(u.value());
    if (const auto rssi = int_prop<std::int16_t>(*device, "RSSI")) p.rssi = *rssi;
    if (const auto* md = prop<std::map<std::uint16_t, Bytes>>(device, "ManufacturerData")) p.manufacturer_data = *md;
    if (const auto* sd = prop<std::map<std::string, Bytes>>(device, "ServiceData"))
      for (const auto& [k, v] : *sd)
        if (auto u = c_utils::parse_peripheral_id(k); u.ok()) p.service_data[u.value()] = v;
    // A device missing from the tree was reported as an error above, so the optional returned here
    // is always filled. Properties that were absent keep their defaults.
    co_return std::optional<PeripheralProperties>(std::move(p));
  }

  asio::awaitable<orvik::Result<void>> connect() override {
    // A device missing from the tree fails at once, without a call that could wait up to 30 s.
    if (!s_->tree->props(path_, kDeviceIface)) co_return orvik::err(gone());
    auto r = co_await s_->bus->call<bool>(path_, kDeviceIface, "Connect", nullptr, ok_reply, kConnectTimeout);
    if (!r.ok() && !already(r.error())) co_return orvik::err(r.error());
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<void>> disconnect() override {
    auto r = co_await s_->bus->call<bool>(path_, kDeviceIface, "Disconnect", nullptr, ok_reply, kCallTimeout);
    if (!r.ok()) co_return orvik::err(r.error());
    co_return orvik::Result<void>{};
  }

  // bluetoothd discovers the GATT database by itself after connecting and says so with
  // ServicesResolved.
  asio::awaitable<orvik::Result<void>> discover_services() override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto end = std::chrono::steady_clock::now() + kResolveTimeout;
    // Connected may still read false at first because the tree learns of it by signal. Only a
    // change from seen-connected to not connected counts as a disconnection.
    bool was_connected = false;
    for (;;) {
      auto device = s_->tree->props(path_, kDeviceIface);
      if (!device) co_return orvik::err(gone());
      const auto* resolved = prop<bool>(device, "ServicesResolved");
      const auto* connected = prop<bool>(device, "Connected");
      if (resolved && *resolved) co_return orvik::Result<void>{};
      if (connected && *connected) was_connected = true;
      else if (was_connected) co_return orvik::err("The device disconnected before its services were resolved");
      // Tested after the state, so the tree is looked at once more even when the deadline has just
      // passed.
      if (std::chrono::steady_clock::now() >= end)
        co_return orvik::err(fmt::format("The services of the device were not resolved within {} s",
                                         std::chrono::duration_cast<std::chrono::seconds>(kResolveTimeout).count()));
      // Polls the tree about every 10 ms, suspending the coroutine rather than blocking its
      // thread.
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  std::vector<Characteristic> characteristics() const override {
    std::vector<Characteristic> out;
    // Only the characteristic is handed out, without its object path; find() recovers the path
    // later from the UUIDs.
    for (auto& e : s_->tree->characteristics(path_)) out.push_back(e.c);
    return out;
  }

  std::optional<std::size_t> mtu() const override {
    // The first characteristic with a value from 23 to 517 decides. A missing value or one
    // outside, such as 22 or 518, is passed over, and with none left the result is empty.
    for (const auto& e : s_->tree->characteristics(path_))
      if (e.mtu && *e.mtu >= 23 && *e.mtu <= 517) return *e.mtu;
    return std::nullopt;
  }

  asio::awaitable<orvik::Result<Bytes>> read(const Characteristic& c) override {
    auto entry = find(c);
    if (!entry) co_return orvik::err("Characteristic not found");
    // An empty path marks an entry with no GATT object behind it: its value comes from the
    // Battery1 interface in the tree, with no bus call. A percentage of 87 becomes the single byte
    // 87.
    if (entry->path.empty()) {
      auto battery = s_->tree->props(path_, kBatteryIface);
      const auto pct = battery ? int_prop<std::uint8_t>(*battery, "Percentage") : std::nullopt;
      if (!pct) co_return orvik::err("Battery1.Percentage is not available");
      co_return Bytes{*pct};
    }
    // ReadValue takes a dictionary of options, which must be present even when empty.
    auto fill = [](sdbus::MethodCall& m) { m << std::map<std::string, sdbus::Variant>{}; };
    auto decode = [](sdbus::MethodReply& r) {
      std::vector<std::uint8_t> v;
      r >> v;
      return v;
    };
    co_return co_await s_->bus->call<Bytes>(entry->path, kCharIface, "ReadValue", fill, decode, kCallTimeout);
  }

  asio::awaitable<orvik::Result<void>> write(const Characteristic& c, Bytes data, WriteType type) override {
    auto entry = find(c);
    // The battery entry has no object to write to, so it is refused like an unknown
    // characteristic.
    if (!entry || entry->path.empty()) co_return orvik::err("Characteristic not found");
    // Without a type bluetoothd chooses a write with response whatever was asked.
    const char* kind = type == WriteType::WithoutResponse ? "command" : "request";
    // The lambda takes over the bytes, so the message can be filled without depending on the
    // parameter.
    auto fill = [data = std::move(data), kind](sdbus::MethodCall& m) {
      m << data << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string(kind))}};
    };
    auto r = co_await s_->bus->call<bool>(entry->path, kCharIface, "WriteValue", fill, ok_reply, kCallTimeout);
    if (!r.ok()) co_return orvik::err(r.error());
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<void>> subscribe(const Characteristic& c) override {
    auto entry = find(c);
    if (!entry) co_return orvik::err("Characteristic not found");
    // Either bit is enough. The flags tested are those of the caller's characteristic, not of the
    // tree's entry.
    if (!(c.properties & (NOTIFY | INDICATE))) co_return orvik::err("Characteristic does not support notify");
    if (entry->path.empty()) {
      // There is no StartNotify for the battery entry; the interface name stands in for the object
      // path as the subscription key.
      s_->tree->subscribe(path_, kBatteryIface);
      co_return orvik::Result<void>{};
    }
    // Values that arrive right after StartNotify's answer must not be missed.
    s_->tree->subscribe(path_, entry->path);
    auto r = co_await s_->bus->call<bool>(entry->path, kCharIface, "StartNotify", nullptr, ok_reply, kCallTimeout);
    if (!r.ok() && !already(r.error())) {
      // Takes back the early subscription, so a failed call leaves none behind.
      s_->tree->unsubscribe(path_, entry->path);
      co_return orvik::err(r.error());
    }
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<std::shared_ptr<Stream<ValueNotification>>>> notifications() override {
    // On a lost bus the stream would never receive a value, so the caller gets an error instead.
    if (!s_->bus->alive()) co_return orvik::err("The D-Bus connection is lost");
    if (!s_->tree->props(path_, kDeviceIface)) co_return orvik::err(gone());
    auto [tx, rx] = orvik::runtime::bounded_queue<ValueNotification>(kStreamCapacity);
    // The tree keeps the sending end and the caller's executor; the stream returned below owns the
    // receiving end.
    s_->tree->add_notification_sink(path_, std::move(tx), co_await asio::this_coro::executor);
    co_return std::make_shared<Stream<ValueNotification>>(std::move(rx));
  }

  std::string debug_text() const override { return fmt::format("Peripheral({}, {})", uuid_text(id_), path_); }

 private:
  std::string gone() const { return fmt::format("Device {} is no longer known to BlueZ", path_); }

  std::optional<CharEntry> find(const Characteristic& c) const {
    // Both UUIDs must match, since the same characteristic UUID can occur in several services. The
    // first match wins and is returned as a copy.
    for (auto& e : s_->tree->characteristics(path_))
      if (e.c.uuid == c.uuid && e.c.service_uuid == c.service_uuid) return e;
    return std::nullopt;
  }

  std::shared_ptr<Session> s_;
  std::string path_;
  Uuid id_;
};

class BluezAdapter final : public Adapter {
 public:
  BluezAdapter(std::shared_ptr<Session> s, std::string path) : s_(std::move(s)), path_(std::move(path)) {}

  asio::awaitable<orvik::Result<std::string>> adapter_info() override {
    auto a = s_->tree->props(path_, kAdapterIface);
    if (!a) co_return orvik::err(fmt::format("Adapter {} is no longer known to BlueZ", path_));
    const auto* name = prop<std::string>(a, "Name");
    const auto* address = prop<std::string>(a, "Address");
    // Missing properties do not fail the call: with neither, the text is the object path followed
    // by "(no address)".
    co_return fmt::format("{} ({})", name ? *name : path_, address ? *address : "no address");
  }

  asio::awaitable<orvik::Result<std::shared_ptr<Stream<CentralEvent>>>> events() override {
    if (!s_->bus->alive()) co_return orvik::err("The D-Bus connection is lost");
    auto [tx, rx] = orvik::runtime::bounded_queue<CentralEvent>(kStreamCapacity);
    s_->tree->add_event_sink(path_, std::move(tx), co_await asio::this_coro::executor);
    co_return std::make_shared<Stream<CentralEvent>>(std::move(rx));
  }

  asio::awaitable<orvik::Result<void>> start_scan(ScanFilter filter) override {
    std::vector<std::string> uuids;
    for (const auto& u : filter.services) uuids.push_back(uuid_text(u));
    // Devices bluetoothd already holds are reported whatever the filter says; ours drops them.
    s_->tree->set_scan_filter(path_, filter.services);
    auto fill = [uuids](sdbus::MethodCall& m) {
      m << std::map<std::string, sdbus::Variant>{{"UUIDs", sdbus::Variant(uuids)},
                                                 {"Transport", sdbus::Variant(std::string("le"))}};
    };
    // The filter goes to bluetoothd before discovery starts, and a refusal ends the call without
    // scanning.
    auto set = co_await s_->bus->call<bool>(path_, kAdapterIface, "SetDiscoveryFilter", fill, ok_reply, kCallTimeout);
    if (!set.ok()) co_return orvik::err(set.error());
    auto start = co_await s_->bus->call<bool>(path_, kAdapterIface, "StartDiscovery", nullptr, ok_reply, kCallTimeout);
    if (!start.ok() && !already(start.error())) co_return orvik::err(start.error());
    // What bluetoothd already knows shows up as discovered now, as a fresh radio's would.
    for (const auto& device : s_->tree->device_paths(path_)) {
      // Known devices pass the same local filter as newly reported ones; those without an id are
      // skipped.
      if (!s_->tree->passes_filter(path_, device)) continue;
      auto id = s_->tree->id_of(device);
      if (!id) continue;
      // Carries only the kind and the id; details are fetched separately through peripheral() and
      // properties().
      CentralEvent e;
      e.kind = CentralEvent::Kind::DeviceDiscovered;
      e.id = *id;
      s_->tree->emit(path_, e);
    }
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<void>> stop_scan() override {
    // Unlike starting, stopping tolerates no error answer: whatever bluetoothd reports goes back
    // to the caller. The filter set in the tree stays.
    auto r = co_await s_->bus->call<bool>(path_, kAdapterIface, "StopDiscovery", nullptr, ok_reply, kCallTimeout);
    if (!r.ok()) co_return orvik::err(r.error());
    co_return orvik::Result<void>{};
  }

  asio::awaitable<orvik::Result<std::shared_ptr<Peripheral>>> peripheral(const Uuid& id) override {
    // Resolved from the tree alone, so a device is found only once BlueZ has announced or listed
    // it.
    auto path = s_->tree->device_path(path_, id);
    if (!path) co_return orvik::err(fmt::format("Peripheral {} not found", uuid_text(id)));
    co_return std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(s_, *path, id));
  }

  std::string debug_text() const override { return fmt::format("BluezAdapter {{ path: {} }}", path_); }

 private:
  std::shared_ptr<Session> s_;
  std::string path_;
};

// Holds no state of its own: the session list is shared by the whole process, so several managers
// use the same live bus.
class BluezManager final : public Manager {
 public:
  asio::awaitable<orvik::Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    auto s = co_await session();
    if (!s.ok()) co_return orvik::err(s.error());
    // From here on the name means this session object and hides the function called above.
    auto session = s.value();
    auto tree = session->tree;
    // The snapshot is taken in on the bus thread, in order with the signals around it.
    auto decode = [tree](sdbus::MethodReply& r) {
      tree->replace(read_managed_objects(r));
      return true;
    };
    auto listed = co_await session->bus->call<bool>("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                                    nullptr, decode, kCallTimeout);
    if (!listed.ok()) {
      const auto& e = listed.error();
      // Both names mean that nobody owns org.bluez on the bus, which gets a clearer message than
      // other failures; the original error text is kept in either case.
      if (starts_with(e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
          starts_with(e, "org.freedesktop.DBus.Error.NameHasNoOwner"))
        co_return orvik::err("BlueZ is not running: no org.bluez service on the D-Bus system bus (" + e + ")");
      co_return orvik::err("Cannot list the Bluetooth adapters of BlueZ over D-Bus: " + e);
    }
    std::vector<std::shared_ptr<Adapter>> out;
    // An empty list is a success: BlueZ answered but has no adapter. Each adapter shares the
    // session and so keeps it alive.
    for (auto& path : tree->adapter_paths()) out.push_back(std::make_shared<BluezAdapter>(session, path));
    co_return out;
  }
  std::string debug_text() const override { return "BluezManager { bus: system, service: org.bluez }"; }
};

}  // namespace

// Touches no bus; the connection is opened by the first adapters() call, which also reports its
// failure.
std::shared_ptr<Manager> create_manager() { return std::make_shared<BluezManager>(); }

}  // namespace kx_ble_core::platform::bluez

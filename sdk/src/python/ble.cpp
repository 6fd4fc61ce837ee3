/*
 * Exposes the BLE layer to Python as function tables, two record classes and a module that drives
 * a simulated radio. Operations on the radio are coroutines that forward to the core and turn the
 * errors it reports into Python errors, while state queries and callback registration return at
 * once. A callback setter wraps the Python callable in a C++ closure, and call_callback carries
 * each event from the core into Python. The simulator functions parse text ids into UUIDs before
 * they touch the simulator, whose state they all share.
 */
#include "python/ble.hpp"

#include <fmt/format.h>

#include <chrono>
#include <tuple>

#include "ble/connection_state.hpp"
#include "ble/lib.hpp"
#include "ble/setup_device.hpp"
#include "kx-ble-core/src/callbacks.hpp"
#include "kx-ble-core/src/connect.hpp"
#include "kx-ble-core/src/platform/sim.hpp"
#include "kx-ble-core/src/scan.hpp"
#include "kx-ble-core/src/state.hpp"
#include "log/log.hpp"
#include "model/enums.hpp"
#include "python/enums.hpp"
#include "testing/sim_headset.hpp"

namespace orvik::python {

namespace {

using kx_ble_core::types::BLEDeviceInfo;
using kx_ble_core::types::ScanResult;


// ---- the BLE functions -----------------------------------------------------------------------

asio::awaitable<PyResult<Unit>> initialize_central_adapter() {
  auto r = co_await ble::initialize_central_adapter();
  if (!r.ok()) co_return runtime_error(r.error());
  co_return Unit{};
}

// The list is taken by value so that it lives in the coroutine frame; a reference could dangle
// once the coroutine is suspended. The same holds for the device ids and bytes of the coroutines
// below.
asio::awaitable<PyResult<Unit>> start_scan_with_uuids(std::vector<std::string> service_uuids) {
  // The peripheral id parser serves for service UUIDs too. Texts it rejects are dropped without an
  // error, so a list of nothing but bad texts scans with an empty filter rather than failing.
  std::vector<kx_ble_core::platform::Uuid> filter;
  for (const auto& text : service_uuids)
    if (auto u = kx_ble_core::c_utils::parse_peripheral_id(text); u.ok()) filter.push_back(u.value());
  auto r = co_await kx_ble_core::scan::start_scan_with_uuids(std::move(filter));
  if (!r.ok()) co_return runtime_error(r.error());
  co_return Unit{};
}

// The core's stop returns no result that is looked at here, so the return type is plain Unit and
// there is no error to raise; disconnect_ble works the same way.
asio::awaitable<Unit> stop_scan() {
  co_await kx_ble_core::scan::stop_scan();
  co_return Unit{};
}

// Reads the core's scan flag without suspending, so it is exposed as an ordinary function and not
// as an awaitable.
bool is_scanning() { return kx_ble_core::scan::scan_flag_load(); }

asio::awaitable<PyResult<Unit>> connect_ble(std::string device_id) {
  auto r = co_await ble::connect_peripheral(std::move(device_id));
  if (!r.ok()) co_return runtime_error(r.error());
  co_return Unit{};
}

asio::awaitable<Unit> disconnect_ble(std::string device_id) {
  co_await kx_ble_core::connect::disconnect_ble(std::move(device_id));
  co_return Unit{};
}

// `with_response` is passed on as the write's without-response flag: True writes through
// a WRITE WITHOUT RESPONSE characteristic.
asio::awaitable<Unit> ble_write_value(std::string device_id, Bytes data, bool with_response) {
  co_await ble::write_value(std::move(device_id), std::move(data.data), with_response);
  co_return Unit{};
}

asio::awaitable<PyResult<Unit>> setup_device(std::string device_id) {
  auto r = co_await model::setup_device(std::move(device_id));
  if (!r.ok()) co_return runtime_error(r.error());
  co_return Unit{};
}

// ---- callback closures -----------------------------------------------------------------------

void set_adapter_state_callback(Ref callback) {
  // None is not kept as a callable. A handler that does nothing is registered in its place, so
  // events arriving afterwards never try to call None. The other setters follow the same pattern.
  if (callback.is_none()) {
    kx_ble_core::callbacks::register_adapter_state_callback([](kx_ble_core::types::CentralState) {});
    return;
  }
  // The closure may be copied on a thread without the GIL. Copying the shared_ptr touches only its
  // own count, whereas copying a Ref would change the Python reference count, which needs the
  // lock. When the last copy goes, Ref::reset takes the GIL itself if the thread does not hold it.
  auto fn = std::make_shared<Ref>(std::move(callback));
  kx_ble_core::callbacks::register_adapter_state_callback([fn](kx_ble_core::types::CentralState s) {
    // Python receives the state's name as a string here, unlike the connection callback, which
    // receives an enum value.
    call_callback("adapter_state_callback", *fn, std::string(kx_ble_core::types::central_state_name(s)));
  });
}

void set_device_discovered_callback(Ref callback) {
  if (callback.is_none()) {
    kx_ble_core::callbacks::register_device_discovered_callback([](const ScanResult&) {});
    return;
  }
  auto fn = std::make_shared<Ref>(std::move(callback));
  kx_ble_core::callbacks::register_device_discovered_callback([fn](const ScanResult& r) {
    // The whole scan record is passed as one argument, so the callable reads id, name and rssi
    // from it as attributes.
    call_callback("device_discovered_callback", *fn, r);
  });
}

void set_connection_state_callback(Ref callback) {
  if (callback.is_none()) {
    kx_ble_core::callbacks::register_connection_state_callback(
        [](const std::string&, kx_ble_core::types::ConnectionState) {});
    return;
  }
  auto fn = std::make_shared<Ref>(std::move(callback));
  kx_ble_core::callbacks::register_connection_state_callback(
      [fn](const std::string& id, kx_ble_core::types::ConnectionState s) {
        // The core's state is converted to the model's enum first, so the callable gets two
        // arguments: the device id and a value of the model's type.
        call_callback("connection_state_callback", *fn, id, model::connection_state_from_core(s));
      });
}

void set_battery_level_callback(Ref callback) {
  if (callback.is_none()) {
    kx_ble_core::callbacks::register_battery_level_callback([](const std::string&, std::uint8_t) {});
    return;
  }
  auto fn = std::make_shared<Ref>(std::move(callback));
  kx_ble_core::callbacks::register_battery_level_callback([fn](const std::string& id, std::uint8_t level) {
    // The level is passed on as the unsigned byte the core delivered, without scaling or clamping.
    call_callback("battery_level_callback", *fn, id, level);
  });
}

// ---- record classes --------------------------------------------------------------------------

std::string scan_result_repr(const ScanResult& r) {
  // Services appear only as a count, so a device with two of them ends in "services=2)"; the UUIDs
  // themselves are read through service_uuids. The id and name are placed between the quotes
  // unescaped.
  return fmt::format("ScanResult(id='{}', name='{}', rssi={}, services={})", r.id, r.name, r.rssi, r.services.size());
}

std::string device_info_repr(const BLEDeviceInfo& i) {
  return fmt::format("BLEDeviceInfo(manufacturer='{}', model='{}', serial='{}', hardware='{}', firmware='{}')",
                     i.manufacturer, i.model, i.serial, i.hardware, i.firmware);
}

// ---- the simulated radio (private test surface) ------------------------------------------------

namespace sim = kx_ble_core::platform::sim;
namespace platform = kx_ble_core::platform;

// Bad text becomes an error here, unlike in start_scan_with_uuids, which skips it: a mistyped id
// in a test should not pass unnoticed.
PyResult<platform::Uuid> sim_uuid(const std::string& text) {
  auto u = kx_ble_core::c_utils::parse_peripheral_id(text);
  if (!u.ok()) return value_error(u.error());
  return u.value();
}

std::string uuid_str(const platform::Uuid& u) { return platform::uuid_text(u); }

// Declares two names in the caller's scope, so ORVIK_SIM_ID(id, device_id) yields id_r and the
// UUID id. On bad text it returns from the enclosing function, which must therefore return a
// PyResult. It expands to several statements and cannot be the body of an if without braces. The
// last one has no semicolon, which the call supplies.
#define ORVIK_SIM_ID(var, text)           \
  auto var##_r = sim_uuid(text);          \
  if (!var##_r.ok()) return orvik::Err<Error>{var##_r.error()}; \
  const platform::Uuid var = var##_r.value()

void sim_use_simulator() { platform::select_backend(platform::Backend::Simulator); }
void sim_reset() { sim::reset(); }
void sim_set_adapter_count(std::uint32_t n) { sim::set_adapter_count(n); }

// The point is matched by exact text, and an unknown one returns a value error before any failure
// setting is changed. An empty optional is forwarded as it is and ends the failure.
PyResult<Unit> sim_fail(std::string what, std::optional<std::string> error) {
  if (what == "adapter_listing") sim::fail_adapter_listing(std::move(error));
  else if (what == "adapter_info") sim::fail_adapter_info(std::move(error));
  else if (what == "event_stream") sim::fail_event_stream(std::move(error));
  else if (what == "scan_start") sim::fail_scan_start(std::move(error));
  else if (what == "notifications") sim::fail_notifications(std::move(error));
  else return value_error("unknown failure point: " + what);
  return Unit{};
}

void sim_set_powered(bool on) { sim::set_powered(on); }

PyResult<Unit> sim_add_headset(std::string device_id, std::optional<std::string> name, std::int16_t rssi,
                               std::string serial, std::uint8_t battery, bool answer) {
  // Parsed first, so a bad id returns before a headset is built or added.
  ORVIK_SIM_ID(id, device_id);
  sim::HeadsetConfig cfg;
  cfg.id = id;
  cfg.name = std::move(name);
  cfg.rssi = rssi;
  cfg.serial = std::move(serial);
  cfg.battery = battery;
  cfg.answer_requests = answer;
  sim::add_virtual_headset(cfg);
  return Unit{};
}

PyResult<Unit> sim_add_peripheral(std::string device_id, std::optional<std::string> name,
                                  std::vector<std::string> services, std::optional<std::int16_t> rssi) {
  ORVIK_SIM_ID(id, device_id);
  sim::PeripheralConfig cfg;
  cfg.id = id;
  cfg.local_name = std::move(name);
  // The peripheral is added only after every service has been parsed, so one bad UUID in the list
  // leaves the simulator as it was.
  for (const auto& s : services) {
    auto u = sim_uuid(s);
    // Only the error is carried over, because the parse result holds a Uuid while this function
    // returns a Unit.
    if (!u.ok()) return orvik::Err<Error>{u.error()};
    cfg.advertised_services.push_back(u.value());
  }
  cfg.rssi = rssi;
  sim::add_peripheral(std::move(cfg));
  return Unit{};
}

PyResult<Unit> sim_advertise(std::string device_id) {
  ORVIK_SIM_ID(id, device_id);
  sim::advertise(id);
  return Unit{};
}

PyResult<Unit> sim_drop_connection(std::string device_id) {
  ORVIK_SIM_ID(id, device_id);
  sim::drop_connection(id);
  return Unit{};
}

PyResult<Unit> sim_notify(std::string device_id, std::string characteristic, Bytes data) {
  // The device id is checked before the characteristic, so when both are bad the error concerns
  // the device id.
  ORVIK_SIM_ID(id, device_id);
  ORVIK_SIM_ID(c, characteristic);
  sim::notify(id, c, std::move(data.data));
  return Unit{};
}

PyResult<Unit> sim_set_battery(std::string device_id, std::uint8_t level) {
  ORVIK_SIM_ID(id, device_id);
  // The battery characteristic is known by its short form and is expanded to a full UUID, the form
  // in which the simulator keys its values. The value stored is a single byte.
  sim::set_value(id, platform::uuid_from_short(kx_ble_core::connect::BATTERY_LEVEL), {level});
  return Unit{};
}

PyResult<Unit> sim_set_connect_error(std::string device_id, std::optional<std::string> error) {
  ORVIK_SIM_ID(id, device_id);
  sim::set_connect_error(id, std::move(error));
  return Unit{};
}

PyResult<Unit> sim_set_write_error(std::string device_id, std::optional<std::string> error, std::uint32_t after) {
  ORVIK_SIM_ID(id, device_id);
  sim::set_write_error(id, std::move(error), after);
  return Unit{};
}

// (characteristic uuid, bytes, with_response) of every accepted write, in order.
PyResult<std::vector<std::tuple<std::string, Bytes, bool>>> sim_writes(std::string device_id) {
  ORVIK_SIM_ID(id, device_id);
  std::vector<std::tuple<std::string, Bytes, bool>> out;
  // The last field is true for a write with response. That is the opposite sense of the
  // with_response argument of ble_write_value, where True asks for a write without response, so a
  // test must not compare the two directly.
  for (auto& w : sim::writes(id))
    out.emplace_back(uuid_str(w.characteristic), Bytes{std::move(w.data)}, w.type == platform::WriteType::WithResponse);
  return out;
}

PyResult<Unit> sim_clear_writes(std::string device_id) {
  ORVIK_SIM_ID(id, device_id);
  sim::clear_writes(id);
  return Unit{};
}

// An id that cannot be parsed is an error and not False, so a typing mistake is not taken for a
// disconnected device.
PyResult<bool> sim_is_connected(std::string device_id) {
  ORVIK_SIM_ID(id, device_id);
  return sim::is_connected(id);
}

PyResult<std::uint64_t> sim_headset_requests(std::string device_id) {
  ORVIK_SIM_ID(id, device_id);
  // The cast fixes the integer type given to the Python conversion, whatever type the simulator
  // counts in.
  return static_cast<std::uint64_t>(sim::headset_requests(id));
}

// UUIDs are returned in the simulator's text form and order, which may differ in spelling from the
// texts given to start_scan_with_uuids.
std::vector<std::string> sim_scan_filter() {
  std::vector<std::string> out;
  for (const auto& u : sim::last_scan_filter()) out.push_back(uuid_str(u));
  return out;
}

// Asks the simulated radio, whereas is_scanning reads the core's own flag; a test can use both to
// see whether they agree.
bool sim_scan_running() { return sim::scan_running(); }
std::uint64_t sim_scan_stop_count() { return sim::scan_stop_count(); }

#undef ORVIK_SIM_ID

// Each text gives the Python name and the keyword names, matched by position to the C++
// parameters: "point" in fail is the argument called what in sim_fail. The number of names must
// equal the number of parameters, so change both together. No text here has a default, so every
// argument must be given, and an absent error is passed as an explicit None.
FunctionTable sim_functions() {
  return {
      function<"use_simulator()", sim_use_simulator>(
          "Later initialize_central_adapter calls use the simulated radio instead of BlueZ."),
      function<"reset()", sim_reset>("One powered adapter, no peripherals, no injected failures."),
      function<"set_adapter_count(count)", sim_set_adapter_count>("How many adapters the radio lists."),
      function<"fail(point, error)", sim_fail>(
          "Makes adapter_listing, adapter_info, event_stream, scan_start or notifications fail with error "
          "(None: works again)."),
      function<"set_powered(on)", sim_set_powered>("Powers the adapter on or off and reports the change."),
      function<"add_headset(device_id, name, rssi, serial, battery, answer)", sim_add_headset>(
          "Adds a virtual headset that answers request frames (answer False: takes them silently)."),
      function<"add_peripheral(device_id, name, services, rssi)", sim_add_peripheral>(
          "Adds a peripheral without GATT services that advertises the given service UUIDs."),
      function<"advertise(device_id)", sim_advertise>("Reports the peripheral again while a scan runs."),
      function<"drop_connection(device_id)", sim_drop_connection>("The link drops."),
      function<"notify(device_id, characteristic, data)", sim_notify>(
          "Sends a notification if the characteristic is subscribed."),
      function<"set_battery(device_id, level)", sim_set_battery>("The value a battery read returns."),
      function<"set_connect_error(device_id, error)", sim_set_connect_error>("Connecting fails with error."),
      function<"set_write_error(device_id, error, after)", sim_set_write_error>(
          "Writes fail with error once `after` further writes have succeeded."),
      function<"writes(device_id)", sim_writes>("Every accepted write as (characteristic, data, with_response)."),
      function<"clear_writes(device_id)", sim_clear_writes>("Forgets the recorded writes."),
      function<"is_connected(device_id)", sim_is_connected>("Whether the peripheral is connected."),
      function<"headset_requests(device_id)", sim_headset_requests>("How many request frames the headset decoded."),
      function<"scan_filter()", sim_scan_filter>("The service filter of the last scan start."),
      function<"scan_running()", sim_scan_running>("Whether the radio is scanning."),
      function<"scan_stop_count()", sim_scan_stop_count>("How often the radio was asked to stop scanning."),
  };
}

}  // namespace

// Coroutines are listed with awaitable and plain functions with function; is_scanning is the only
// plain one here. The parameter names in the texts are what Python callers may use as keywords, so
// renaming one changes the public API.
FunctionTable ble_functions() {
  return {
      awaitable<"initialize_central_adapter()", initialize_central_adapter>(
          "Initialises the BLE central adapter and starts listening to its events."),
      awaitable<"start_scan_with_uuids(service_uuids)", start_scan_with_uuids>(
          "Starts scanning for peripherals advertising any of the given service UUIDs (texts that are not UUIDs "
          "are left out; none left: every peripheral)."),
      awaitable<"stop_scan()", stop_scan>(
          "Stops scanning and clears the device-discovered callback; register it again before the next scan."),
      function<"is_scanning()", is_scanning>("Whether a scan is running."),
      awaitable<"connect_ble(device_id)", connect_ble>(
          "Connects to a headset, subscribes to its notifications and reads its battery level and device "
          "information."),
      awaitable<"disconnect_ble(device_id)", disconnect_ble>("Disconnects from a headset."),
      awaitable<"ble_write_value(device_id, data, with_response)", ble_write_value>(
          "Writes bytes to the headset in chunks of MTU - 3; with_response True writes without response."),
  };
}

FunctionTable ble_callback_functions() {
  return {
      function<"set_adapter_state_callback(callback)", set_adapter_state_callback>(""),
      function<"set_device_discovered_callback(callback)", set_device_discovered_callback>(""),
      function<"set_connection_state_callback(callback)", set_connection_state_callback>(""),
      function<"set_battery_level_callback(callback)", set_battery_level_callback>(""),
  };
}

FunctionTable setup_device_functions() {
  return {
      awaitable<"setup_device(device_id)", setup_device>(
          "Connects to a headset over BLE, synchronises its clock and queries its device information."),
  };
}

// Follows the C API convention of 0 for success and -1 for failure. The first failure ends the
// work, so ScanResult is not added if BLEDeviceInfo could not be.
int add_ble_classes(PyObject* module) {
  if (add_class<BLEDeviceInfo>(module) < 0) return -1;
  if (add_class<ScanResult>(module) < 0) return -1;
  return 0;
}

int add_sim_submodule(PyObject* module) {
  Ref sub = Ref::steal(PyModule_New("orvik_sdk._sim"));
  if (!sub) return -1;
  // The functions are added before the module is put in sys.modules, so an import cannot find it
  // half filled, and a failure here leaves no entry behind.
  if (add_functions(sub.get(), sim_functions()) < 0) return -1;
  // Held by sys.modules only: `import orvik_sdk._sim` finds it there, while orvik_sdk's own
  // attributes stay exactly the public API.
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  // The dictionary takes its own reference, so the one held by sub can be dropped on return while
  // the module lives on.
  if (PyDict_SetItemString(modules, "orvik_sdk._sim", sub.get()) < 0) return -1;
  return 0;
}

}  // namespace orvik::python

void orvik::python::ClassTraits<kx_ble_core::types::ScanResult>::define(ClassDef<kx_ble_core::types::ScanResult>& c) {
  using T = kx_ble_core::types::ScanResult;
  // The getters return fields by value, so changing the list obtained from service_uuids does not
  // alter the record. They also substitute nothing: the "N/A" name and the 0 signal strength must
  // already be in the record when it reaches Python. The Python name service_uuids stands for the
  // C++ field services.
  c.doc("BLE 扫描结果")
      .getter<"id", [](const T& r) { return r.id; }>("The peripheral id (hyphenated lower-case UUID): the device id.")
      .getter<"name", [](const T& r) { return r.name; }>("The advertised name, \"N/A\" when none.")
      .getter<"rssi", [](const T& r) { return r.rssi; }>("Signal strength, 0 when none.")
      .getter<"service_uuids", [](const T& r) { return r.services; }>(
          "Service UUIDs advertised by the device (used for automatic device type detection)")
      .repr<scan_result_repr>();
}

void orvik::python::ClassTraits<kx_ble_core::types::BLEDeviceInfo>::define(
    ClassDef<kx_ble_core::types::BLEDeviceInfo>& c) {
  using T = kx_ble_core::types::BLEDeviceInfo;
  // All five properties are plain copies of the record's fields and have no setters here, so
  // Python code reads the information but does not change it.
  c.doc("BLE device information: the BLE transport-layer data structure, kept in the SDK for the Python binding "
        "and for conversion from the BLE core's types.")
      .getter<"manufacturer", [](const T& i) { return i.manufacturer; }>("Manufacturer name.")
      .getter<"model", [](const T& i) { return i.model; }>("Model number.")
      .getter<"serial", [](const T& i) { return i.serial; }>("Serial number.")
      .getter<"hardware", [](const T& i) { return i.hardware; }>("Hardware revision.")
      .getter<"firmware", [](const T& i) { return i.firmware; }>("Firmware revision.")
      .repr<device_info_repr>();
}

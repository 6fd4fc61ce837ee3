#include "python/callback_transport.hpp"

#include "kx-ble-core/src/state.hpp"
#include "log/log.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"

namespace orvik::python {

namespace {

constexpr std::string_view kTarget = "orvik_sdk::python::callback_transport";

// Stateless: the class only carries receive_data.
struct OrvikDeviceRecord {};

void log_write_error() {
  Error e = Error::fetch();
  log::error(kTarget, "CallbackTransport write_fn error: {}", e.exception ? describe_exception(e.exception.get()) : e.message);
}

// call_write_fn: runs on a runtime worker for each chunk, taking the interpreter lock itself.
model::WriteCallback make_write_callback(std::string device_id, Ref write_fn) {
  auto fn = std::make_shared<Ref>(std::move(write_fn));
  return [id = std::move(device_id), fn](const std::string&, std::vector<std::uint8_t> chunk) {
    // The return value is never awaited; an exception is logged and swallowed, so a failed
    // write shows as a command time-out.
    call_callback_with("write function", log_write_error, *fn, id, Bytes{std::move(chunk)});
  };
}

void feed(std::string device_id, Bytes data) {
  // Released while feeding: the parse logs, and a parse of the same device on a runtime
  // thread may hold the parser mutex while it waits for the interpreter lock to log.
  without_gil([&] { proto::feed_device_data(device_id, std::move(data.data)); });
}

void create_callback_transport(std::string device_id, Ref write_fn) {
  model::set_device_write_callback(device_id, make_write_callback(device_id, std::move(write_fn)));
  model::store_device_name(device_id, "callback_transport");
  log::info(kTarget, "[CallbackTransport] Created for device_id={}", device_id);
}

void destroy_callback_transport(std::string device_id) {
  model::remove_device_write_callback(device_id);
  model::remove_device(device_id);
  log::info(kTarget, "[CallbackTransport] Destroyed device_id={}", device_id);
}

void set_mtu(std::uint64_t mtu) {
  kx_ble_core::connect::set_mtu(static_cast<std::size_t>(std::min<std::uint64_t>(mtu, SIZE_MAX)));
}

}  // namespace

FunctionTable callback_transport_functions() {
  return {
      function<"feed_received_data(device_id, data)", feed>(
          "Feed bytes received from the headset (BLE notifications of the TX characteristic) into the SDK.\n\n"
          "Complete frames are parsed and dispatched before the call returns; the device state is created on "
          "first use."),
      function<"create_callback_transport(device_id, write_fn)", create_callback_transport>(
          "Register a write function for a device whose BLE link the application owns.\n\n"
          "write_fn(device_id, chunk) is called synchronously for every chunk of every frame sent to the "
          "device (chunks of MTU - 3 bytes, at least 20); it must write to the RX characteristic or schedule "
          "the write itself. Its return value is discarded and an exception it raises is logged."),
      function<"destroy_callback_transport(device_id)", destroy_callback_transport>(
          "Remove the device's write function and its device state (parser and message listener)."),
      function<"set_mtu(mtu)", set_mtu>(
          "Set the negotiated MTU (23 to 517) used to chunk frames; other values only log a warning."),
  };
}

}  // namespace orvik::python

template <>
struct orvik::python::ClassTraits<orvik::python::OrvikDeviceRecord> {
  static constexpr const char* name = "OrvikDevice";
  static void define(ClassDef<orvik::python::OrvikDeviceRecord>& c) {
    c.doc("Minimal interface for injecting device data in tests: receive_data(id, data) feeds bytes as if the "
          "headset had sent them.")
        .constructor<"OrvikDevice()", [] { return orvik::python::OrvikDeviceRecord{}; }>()
        .static_method<"receive_data(id, data)", orvik::python::feed>(
            "Feed bytes received from the headset for the device id; the same as feed_received_data(id, data).");
  }
};

namespace orvik::python {
int add_device_object_class(PyObject* module) { return add_class<OrvikDeviceRecord>(module); }
}  // namespace orvik::python

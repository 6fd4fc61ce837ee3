// The data and event callback setters: each wraps the Python callable in a closure that
// takes the interpreter lock, builds the arguments, calls it and logs (never raises) what
// it raises, and stores the closure in the dispatcher slot of its kind.
#include <string>
#include <utility>

#include "log/log.hpp"
#include "model/types.hpp"
#include "python/streams.hpp"
#include "utils/callback_dispatcher.hpp"

namespace orvik::python {

namespace {

constexpr std::string_view kTarget = "orvik_sdk::python::callbacks";

// "TypeName: str()" of the pending exception, which it clears.
std::string exception_text() {
  Error e = Error::fetch();
  PyObject* exc = e.exception.get();
  if (exc == nullptr) return "SystemError: " + e.message;
  Ref s = Ref::steal(PyObject_Str(exc));
  Py_ssize_t len = 0;
  const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), &len) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return type_name(exc) + ": <exception str() failed>";
  }
  return type_name(exc) + ": " + std::string(utf8, static_cast<std::size_t>(len));
}

// Runs on the dispatcher's blocking-pool worker with no SDK lock held.
template <typename... Args>
void deliver(std::string_view name, const Ref& callable, Args&&... args) {
  Gil gil;
  if (!gil) return;  // the interpreter is exiting
  if (call(callable.get(), std::forward<Args>(args)...)) return;
  log::error(kTarget, "Error calling {}: {}", name, exception_text());
}

// The closures share the callable; a closure's last copy may go on any thread, and Ref
// takes the interpreter lock for that itself.
void set_eeg_data_callback(Ref callback) {
  if (callback.is_none()) return utils::store_eeg_callback({});
  utils::store_eeg_callback([cb = std::move(callback)](const std::string& id, model::EEGData d) {
    deliver("eeg_data_callback", cb, id, std::move(d));
  });
}

void set_eeg_data_reref_callback(Ref callback) {
  if (callback.is_none()) return utils::store_eeg_callback({});
  utils::store_eeg_callback([cb = std::move(callback)](const std::string& id, model::EEGData d) {
    d.eeg_voltages = model::rereference_packet(std::move(d.eeg_voltages));
    deliver("eeg_data_callback", cb, id, std::move(d));
  });
}

void set_imu_data_callback(Ref callback) {
  if (callback.is_none()) return utils::store_imu_callback({});
  utils::store_imu_callback([cb = std::move(callback)](const std::string& id, model::IMUData d) {
    deliver("imu_data_callback", cb, id, std::move(d));
  });
}

void set_ppg_data_callback(Ref callback) {
  if (callback.is_none()) return utils::store_ppg_callback({});
  utils::store_ppg_callback([cb = std::move(callback)](const std::string& id, model::PPGData d) {
    deliver("ppg_data_callback", cb, id, std::move(d));
  });
}

void set_device_event_callback(Ref callback) {
  if (callback.is_none()) return utils::store_device_event_callback({});
  utils::store_device_event_callback(
      [cb = std::move(callback)](const std::string& id, std::uint8_t kind, std::uint32_t a, std::uint32_t b) {
        deliver("device_event_callback", cb, id, kind, a, b);
      });
}

void set_audio_event_callback(Ref callback) {
  if (callback.is_none()) return utils::store_audio_event_callback({});
  utils::store_audio_event_callback([cb = std::move(callback)](const std::string& id, std::uint8_t kind,
                                                               std::uint32_t v) {
    deliver("audio_event_callback", cb, id, kind, v);
  });
}

void set_host_event_callback(Ref callback) {
  if (callback.is_none()) return utils::store_host_event_callback({});
  utils::store_host_event_callback([cb = std::move(callback)](const std::string& id, std::uint8_t kind,
                                                              std::uint32_t v) {
    deliver("host_event_callback", cb, id, kind, v);
  });
}

}  // namespace

FunctionTable data_callback_functions() {
  return {
      function<"set_eeg_data_callback(callback)", set_eeg_data_callback>(
          "Register the EEG data callback.\n\n"
          "Called as callback(device_id: str, data: EEGData) for every EEG packet, with the 7-channel voltages\n"
          "as received. Shares its slot with set_eeg_data_reref_callback (the last one set wins). None removes it."),
      function<"set_eeg_data_reref_callback(callback)", set_eeg_data_reref_callback>(
          "Register the re-referenced EEG data callback.\n\n"
          "Called as callback(device_id: str, data: EEGData) for every EEG packet; a whole packet (224 values)\n"
          "carries 192 values, the six electrode channels minus half of channel 6. Shares its slot with\n"
          "set_eeg_data_callback (the last one set wins). None removes it."),
      function<"set_imu_data_callback(callback)", set_imu_data_callback>(
          "Register the IMU data callback.\n\n"
          "Called as callback(device_id: str, data: IMUData) for every IMU packet. None removes it."),
      function<"set_ppg_data_callback(callback)", set_ppg_data_callback>(
          "Register the PPG data callback.\n\n"
          "Called as callback(device_id: str, data: PPGData) for every PPG report. None removes it."),
      function<"set_device_event_callback(callback)", set_device_event_callback>(""),
      function<"set_audio_event_callback(callback)", set_audio_event_callback>(""),
      function<"set_host_event_callback(callback)", set_host_event_callback>(""),
  };
}

}  // namespace orvik::python

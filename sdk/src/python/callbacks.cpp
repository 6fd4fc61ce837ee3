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

// The items one dispatcher job runs back to back share one interpreter-lock take.
[[maybe_unused]] const bool g_drain_hooks_set = (utils::set_drain_hooks({&begin_gil_batch, &end_gil_batch}), true);

// The closures share the callable; a closure's last copy may go on any thread, and Ref
// takes the interpreter lock for that itself.
void set_eeg_data_callback(Ref callback) {
  if (callback.is_none()) return utils::store_eeg_callback({});
  // The early return for None has to come first: wrapped like any other object, None would be
  // called on each packet and fail each time. The packet is a by-value parameter, so the closure
  // owns it and can move it into the Python argument.
  utils::store_eeg_callback([cb = std::move(callback)](const std::string& id, model::EEGData d) {
    call_callback("eeg_data_callback", cb, id, std::move(d));
  });
}

// Fills the same slot as set_eeg_data_callback, so only one of the two forms is delivered at a
// time.
void set_eeg_data_reref_callback(Ref callback) {
  // Because the slot is shared, passing None here also removes a callback that was set through
  // set_eeg_data_callback.
  if (callback.is_none()) return utils::store_eeg_callback({});
  utils::store_eeg_callback([cb = std::move(callback)](const std::string& id, model::EEGData d) {
    // The voltages are replaced before the Python argument is built, so the callable sees only the
    // re-referenced values. A whole packet of 224 values is 32 samples of 7 channels, and dropping
    // the reference channel leaves 32 times 6, or 192. Code that reads the packet must therefore
    // step by 6 here and by 7 with the raw setter.
    d.eeg_voltages = model::rereference_packet(std::move(d.eeg_voltages));
    // The label is the same as in the raw variant, so the two cannot be told apart by it.
    call_callback("eeg_data_callback", cb, id, std::move(d));
  });
}

void set_imu_data_callback(Ref callback) {
  if (callback.is_none()) return utils::store_imu_callback({});
  // IMU packets have a slot of their own, so setting or clearing this callback leaves the EEG and
  // PPG ones in place.
  utils::store_imu_callback([cb = std::move(callback)](const std::string& id, model::IMUData d) {
    call_callback("imu_data_callback", cb, id, std::move(d));
  });
}

void set_ppg_data_callback(Ref callback) {
  if (callback.is_none()) return utils::store_ppg_callback({});
  utils::store_ppg_callback([cb = std::move(callback)](const std::string& id, model::PPGData d) {
    call_callback("ppg_data_callback", cb, id, std::move(d));
  });
}

void set_device_event_callback(Ref callback) {
  if (callback.is_none()) return utils::store_device_event_callback({});
  // The callable gets four positional arguments: the id, the kind and two unsigned 32-bit values,
  // passed on without interpretation. The audio and host events carry one value, so a callable
  // written for those does not fit here.
  utils::store_device_event_callback(
      [cb = std::move(callback)](const std::string& id, std::uint8_t kind, std::uint32_t a, std::uint32_t b) {
        call_callback("device_event_callback", cb, id, kind, a, b);
      });
}

void set_audio_event_callback(Ref callback) {
  if (callback.is_none()) return utils::store_audio_event_callback({});
  utils::store_audio_event_callback([cb = std::move(callback)](const std::string& id, std::uint8_t kind,
                                                               std::uint32_t v) {
    call_callback("audio_event_callback", cb, id, kind, v);
  });
}

void set_host_event_callback(Ref callback) {
  if (callback.is_none()) return utils::store_host_event_callback({});
  // Same argument shape as the audio events but a separate slot, so one callable can be registered
  // for both, though the arguments do not say which setter it came through.
  utils::store_host_event_callback([cb = std::move(callback)](const std::string& id, std::uint8_t kind,
                                                              std::uint32_t v) {
    call_callback("host_event_callback", cb, id, kind, v);
  });
}

}  // namespace

// The signature text is a template argument next to the function it describes, so a renamed or
// added parameter has to be changed in both places.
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

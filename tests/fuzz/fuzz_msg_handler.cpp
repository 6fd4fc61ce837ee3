// Arbitrary response payloads through the message handler: whatever decodes is logged,
// counted, turned into records and queued, and the records' derived values are computed
// on the dispatchers' workers, without a crash or a sanitizer report.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "model/msg_handler.hpp"
#include "model/types.hpp"
#include "proto/message_types.hpp"
#include "utils/callback_dispatcher.hpp"

namespace {

void install_callbacks() {
  namespace model = orvik::model;
  orvik::utils::store_eeg_callback([](const std::string&, model::EEGData d) {
    (void)model::reference_degradation_level(d);
    (void)model::to_linked_ear_avg(d);
    (void)model::eeg_data_repr(d);
    (void)model::rereference_packet(std::move(d.eeg_voltages));
  });
  orvik::utils::store_imu_callback([](const std::string&, model::IMUData d) {
    (void)model::imu_samples_from_bytes(d.acc_data, d.acc_scale);
    (void)model::imu_samples_from_bytes(d.gyro_data, d.gyro_scale);
    (void)model::imu_data_repr(d);
  });
  orvik::utils::store_ppg_callback([](const std::string&, model::PPGData d) {
    (void)model::raw_channels(d);
    (void)model::ppg_data_repr(d);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::once_flag once;
  std::call_once(once, install_callbacks);
  auto msg = orvik::proto::decode_proto_message(1, 0, std::span(data, size));
  if (!msg.ok()) return 0;
  orvik::proto::handle_device_message("fuzz-device", std::move(msg).value());
  return 0;
}

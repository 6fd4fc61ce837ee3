// The message handler: what the SDK does with every message a headset sends. It logs the
// message, keeps the last OTA response for the update driver, counts packet loss, turns
// sensor packets into records for the analytics engine and the callback dispatchers, and
// queues device, audio and host events. It never answers the headset and never fails.
#pragma once

#include <cstddef>
#include <string>

#include "model/types.hpp"
#include "orvik.pb.h"
#include "proto/message_types.hpp"

namespace orvik::proto {

inline constexpr std::string_view MSG_HANDLER_TARGET = "orvik_sdk::proto::msg_handler";

// Runs once per message of the device, in arrival order, on the device's listener task.
void handle_device_message(std::string device_id, ProtoMessage msg);

// The records built from sensor packets; the packet is taken over.
model::EEGData eeg_record_from(::orvik::EegData&& eeg);
model::IMUData imu_record_from(::orvik::ImuData&& imu);
model::PPGData ppg_record_from(const ::orvik::PpgData& ppg);

// Channels of interleaved EEG voltages: 7 when the count divides by 7 (0 included), else 6
// when it divides by 6, else 1.
std::size_t eeg_channel_count(std::size_t values);

}  // namespace orvik::proto

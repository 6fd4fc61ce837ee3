// The broadcast handler: puts every decoded message of a device into the device's broadcast
// channel (16,384 items), from which the device's message listener takes them in order.
#pragma once

#include <cstddef>
#include <string>

#include "proto/message_types.hpp"
#include "runtime/broadcast.hpp"

namespace orvik::proto {

inline constexpr std::size_t BROADCAST_CAPACITY = 16384;

// One broadcast item: the device id and a copy of the message.
struct DeviceMessage {
  DeviceMessage(std::string id, ProtoMessage msg) : device_id(std::move(id)), message(std::move(msg)) {}
  DeviceMessage(const DeviceMessage& o) : device_id(o.device_id), message(o.message.clone()) {}
  DeviceMessage(DeviceMessage&&) noexcept = default;
  DeviceMessage& operator=(DeviceMessage&&) noexcept = default;

  std::string device_id;
  ProtoMessage message;
};

// DeviceMessage { device_id: "..", message: OrvikResp(..) }
std::string debug_text(const DeviceMessage& m);

class BroadcastHandler final : public MessageHandler {
 public:
  explicit BroadcastHandler(runtime::BroadcastSender<DeviceMessage> tx) : tx_(std::move(tx)) {}
  // broadcast_message; returns false in every case.
  bool handle(const std::string& device_id, const ProtoMessage& msg) override;
  // The same, moving the message into the channel: the parser drops it afterwards anyway.
  bool handle_last(const std::string& device_id, ProtoMessage&& msg) override;

 private:
  bool send(const std::string& device_id, ProtoMessage msg);

  runtime::BroadcastSender<DeviceMessage> tx_;
};

}  // namespace orvik::proto

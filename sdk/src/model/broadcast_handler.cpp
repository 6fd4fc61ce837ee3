/*
 * Feeds device messages into a broadcast channel: handle clones the message it only borrows,
 * handle_last moves it, and both end in send.
 */
#include "model/broadcast_handler.hpp"

#include "log/log.hpp"

namespace orvik::proto {

std::string debug_text(const DeviceMessage& m) {
  return fmt::format("DeviceMessage {{ device_id: {}, message: {} }}", fmt::format("{:?}", m.device_id),
                     m.message.debug_text());
}

bool BroadcastHandler::handle(const std::string& device_id, const ProtoMessage& msg) {
  return send(device_id, msg.clone());
}

bool BroadcastHandler::handle_last(const std::string& device_id, ProtoMessage&& msg) {
  return send(device_id, std::move(msg));
}

bool BroadcastHandler::send(const std::string& device_id, ProtoMessage msg) {
  // An undeliverable item comes back from the channel, which lets it be printed although msg was
  // moved away.
  if (auto undelivered = tx_.send(DeviceMessage(device_id, std::move(msg)))) {
    log::warn("orvik_sdk::proto::broadcast_handler", "Failed to broadcast message: {}",
              fmt::format("SendError({})", debug_text(*undelivered)));
  }
  // Delivered or not, the result is the same.
  return false;
}

}  // namespace orvik::proto

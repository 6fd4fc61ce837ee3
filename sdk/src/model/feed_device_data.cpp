/*
 * Hands received bytes to the parser registered for their device, creating state and parser
 * together when there is none yet.
 */
#include "model/feed_device_data.hpp"

#include "log/log.hpp"
#include "model/device.hpp"
#include "proto/msg_parser.hpp"

namespace orvik::proto {

void feed_device_data(const std::string& device_id, std::vector<std::uint8_t> chunk) {
  auto parser = msg_parsers().find(device_id);
  if (!parser) {
    model::get_or_create_device_state(device_id);
    // Needs a second lookup because creation returns the state, while the parser is published in
    // its own registry.
    parser = msg_parsers().find(device_id);
  }
  if (!parser) {
    // A concurrent destroy_callback_transport removed the device again in between.
    log::debug("orvik_sdk::proto::msg_parser", "Dropped {} bytes for removed device: {}", chunk.size(), device_id);
    return;
  }
  parser->feed(std::move(chunk));
}

}  // namespace orvik::proto

// Entry of received bytes into device management: the device's parser, creating the
// device first when it is new.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::proto {

// Appends the chunk to the device's parser and dispatches every complete frame before it
// returns. Every problem is logged; nothing is reported back.
void feed_device_data(const std::string& device_id, std::vector<std::uint8_t> chunk);

}  // namespace orvik::proto

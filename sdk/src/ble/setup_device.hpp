// The set-up sequence after discovery: connect over the built-in central, then time
// synchronisation and a device-information query, both allowed to fail.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "common/result.hpp"

namespace orvik::model {

// Fails only when the connect fails, with the connect's error text.
asio::awaitable<Result<void>> setup_device(std::string device_id);

}  // namespace orvik::model

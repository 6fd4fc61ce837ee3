// Per-stream packet-loss bookkeeping by sequence number, one counter per sensor stream of
// a device (EEG steps by 32, IMU and PPG by 1).
#pragma once

#include <cstdint>
#include <mutex>

namespace orvik::model {

struct PacketLossCounter {
  explicit PacketLossCounter(std::uint32_t step_) : step(step_) {}
  std::mutex mu;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  const std::uint32_t step;
  std::uint32_t last_seq = 0;
  bool started = false;
};

}  // namespace orvik::model

// Per-stream packet-loss bookkeeping by sequence number, one counter per sensor stream of
// a device (EEG steps by 32, IMU and PPG by 1).
//
// The device's listener task updates a counter while Python threads read and reset it, with
// no lock: each field is an atomic of its own, so a snapshot or a reset racing an update can
// be off by the one packet in flight, never torn.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvik::model {

inline constexpr std::uint32_t EEG_SEQ_STEP = 32;
inline constexpr std::uint32_t IMU_SEQ_STEP = 1;
inline constexpr std::uint32_t PPG_SEQ_STEP = 1;

struct PacketLossCounter {
  // A step of 0 would divide by zero on the first gap; it is taken as 1.
  explicit PacketLossCounter(std::uint32_t step_) : step(step_ == 0 ? 1 : step_) {}
  PacketLossCounter(const PacketLossCounter&) = delete;
  PacketLossCounter& operator=(const PacketLossCounter&) = delete;

  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};
  const std::uint32_t step;
  std::atomic<std::uint32_t> last_seq{0};
  std::atomic<std::uint32_t> started{0};  // 0 until the first packet, 1 after
};

struct LossStats {
  std::uint64_t total_received = 0;
  std::uint64_t total_lost = 0;
  double loss_rate = 0.0;  // lost / (received + lost); 0.0 while nothing was received
};

// Counts one packet. Sequence arithmetic wraps at 2^32: a number below the expected one is
// taken as a restart of the device's numbering, one above it as a gap of whole steps.
void record_packet_seq(PacketLossCounter& counter, std::uint32_t seq);
LossStats packet_loss_snapshot(const PacketLossCounter& counter);
// Back to a fresh counter; the next packet counts as a first packet.
void reset_packet_loss(PacketLossCounter& counter);

}  // namespace orvik::model

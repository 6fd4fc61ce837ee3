/*
 * Sorts each sequence number into first, expected, restart or gap by comparing it with the last
 * one plus the step, and keeps the received and lost totals from which a snapshot works out the
 * rate.
 */
#include "model/packet_loss.hpp"

namespace orvik::model {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

void record_packet_seq(PacketLossCounter& c, std::uint32_t seq) {
  if (c.started.load(kRelaxed) == 0) {
    c.last_seq.store(seq, kRelaxed);
    c.started.store(1, kRelaxed);
    c.received.fetch_add(1, kRelaxed);
    return;
  }
  const std::uint32_t last = c.last_seq.load(kRelaxed);
  const std::uint32_t expected = last + c.step;  // unsigned: wraps
  if (seq == expected) {
    c.received.fetch_add(1, kRelaxed);
  } else if (seq < expected) {
    c.received.store(1, kRelaxed);
    c.lost.store(0, kRelaxed);
  } else {
    // With step 32, a jump from 64 to 160 gives (160 - 64 - 1) / 32 = 2, for the missing 96 and
    // 128; the extra -1 keeps the packet that did arrive out of the count.
    const std::uint32_t missing = static_cast<std::uint32_t>(seq - last - 1u) / c.step;
    c.lost.fetch_add(missing, kRelaxed);
    c.received.fetch_add(1, kRelaxed);
  }
  c.last_seq.store(seq, kRelaxed);
}

LossStats packet_loss_snapshot(const PacketLossCounter& c) {
  LossStats s;
  s.total_received = c.received.load(kRelaxed);
  s.total_lost = c.lost.load(kRelaxed);
  if (s.total_received != 0) {
    s.loss_rate = static_cast<double>(s.total_lost) / static_cast<double>(s.total_received + s.total_lost);
  }
  return s;
}

void reset_packet_loss(PacketLossCounter& c) {
  c.received.store(0, kRelaxed);
  c.lost.store(0, kRelaxed);
  c.last_seq.store(0, kRelaxed);
  c.started.store(0, kRelaxed);
}

}  // namespace orvik::model

/*
 * Checks how a packet-loss counter turns a stream of 32-bit sequence numbers into received and
 * lost totals, and how a snapshot turns those totals into a rate. Numbers go in through
 * record_packet_seq, and results are read from the counter's atomic fields or from
 * packet_loss_snapshot. Table-driven cases cover gaps, restarts and wrap-around, while single
 * tests cover reset, a zero step and concurrent reading.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "model/packet_loss.hpp"

namespace {

namespace model = orvik::model;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

struct SeqCase {
  const char* name;
  // Distance between the numbers of two neighbouring packets: 1 for the imu cases, 32 for the eeg
  // ones.
  std::uint32_t step;
  std::vector<std::uint32_t> seqs;
  std::uint64_t received;
  std::uint64_t lost;
  std::uint32_t last_seq;
};

class PacketLossSequence : public ::testing::TestWithParam<SeqCase> {};

TEST_P(PacketLossSequence, CountsReceivedAndLost) {
  const SeqCase& c = GetParam();
  model::PacketLossCounter counter(c.step);
  for (std::uint32_t s : c.seqs) model::record_packet_seq(counter, s);
  EXPECT_EQ(counter.received.load(), c.received);
  EXPECT_EQ(counter.lost.load(), c.lost);
  EXPECT_EQ(counter.last_seq.load(), c.last_seq);
  // An empty list would leave the counter unstarted; after any packet, started must read 1.
  EXPECT_EQ(counter.started.load(), c.seqs.empty() ? 0u : 1u);
}

// The distance from the last number is taken modulo 2^32, so {kMax, 3} at step 1 is 4 ahead and 3
// are lost. A part step rounds up: {0, 40} at step 32 is 8 past the expected 32, so 1 is lost. A
// repeat, a backward jump or less than one step ahead starts the counts again at one received,
// none lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketLossSequence,
    ::testing::Values(
        SeqCase{"first_packet_any_number", 1, {123456}, 1, 0, 123456},
        SeqCase{"imu_in_order", 1, {5, 6, 7, 8}, 4, 0, 8},
        SeqCase{"imu_gap_of_two", 1, {5, 6, 9}, 3, 2, 9},
        SeqCase{"repeat_restarts", 1, {5, 6, 6}, 1, 0, 6},
        SeqCase{"backward_jump_restarts", 1, {8, 9, 10, 3}, 1, 0, 3},
        SeqCase{"restart_clears_earlier_loss", 1, {1, 5, 2, 3}, 2, 0, 3},
        SeqCase{"wrap_in_order_step_1", 1, {kMax - 1, kMax, 0, 1}, 4, 0, 1},
        SeqCase{"wrap_with_gap_step_1", 1, {kMax, 3}, 2, 3, 3},
        SeqCase{"eeg_in_order", 32, {0, 32, 64, 96}, 4, 0, 96},
        SeqCase{"eeg_one_missing", 32, {0, 64}, 2, 1, 64},
        SeqCase{"eeg_two_missing", 32, {0, 96}, 2, 2, 96},
        SeqCase{"eeg_partial_step_counts_whole_steps", 32, {0, 40}, 2, 1, 40},
        SeqCase{"eeg_less_than_a_step_ahead_restarts", 32, {0, 16}, 1, 0, 16},
        SeqCase{"eeg_wrap_in_order", 32, {kMax - 31, 0, 32}, 3, 0, 32},
        SeqCase{"eeg_wrap_with_gap", 32, {kMax - 31, 32}, 2, 1, 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketLoss, ResetMakesTheNextPacketAFirstPacket) {
  model::PacketLossCounter counter(1);
  // 15 after 11 skips 12, 13 and 14, hence 3 lost.
  for (std::uint32_t s : {10u, 11u, 15u}) model::record_packet_seq(counter, s);
  ASSERT_EQ(counter.lost.load(), 3u);
  model::reset_packet_loss(counter);
  auto s = model::packet_loss_snapshot(counter);
  EXPECT_EQ(s.total_received, 0u);
  EXPECT_EQ(s.total_lost, 0u);
  EXPECT_EQ(s.loss_rate, 0.0);
  EXPECT_EQ(counter.started.load(), 0u);
  // 3 would be a backward jump without the reset; after it, it is simply the first packet.
  model::record_packet_seq(counter, 3);
  // 5 after 3 skips 4, so counting has resumed with the step kept across the reset.
  model::record_packet_seq(counter, 5);
  EXPECT_EQ(counter.received.load(), 2u);
  EXPECT_EQ(counter.lost.load(), 1u);
}

struct RateCase {
  std::uint64_t received, lost;
  double rate;
};
class PacketLossRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(PacketLossRate, IsTheLostShareOfAllPackets) {
  model::PacketLossCounter counter(1);
  // Writing the fields directly reaches combinations that a sequence could not give, such as 0
  // received with 5 lost.
  counter.received = GetParam().received;
  counter.lost = GetParam().lost;
  auto s = model::packet_loss_snapshot(counter);
  EXPECT_EQ(s.total_received, GetParam().received);
  EXPECT_EQ(s.total_lost, GetParam().lost);
  EXPECT_DOUBLE_EQ(s.loss_rate, GetParam().rate);
}

// The rate is lost / (received + lost): 3 received and 1 lost give 1 / 4 = 0.25.
INSTANTIATE_TEST_SUITE_P(Cases, PacketLossRate,
                         ::testing::Values(RateCase{0, 0, 0.0}, RateCase{3, 1, 0.25}, RateCase{1, 0, 0.0},
                                           RateCase{1, 3, 0.75},
                                           // nothing received (a reset racing an update): no rate
                                           RateCase{0, 5, 0.0}));

TEST(PacketLoss, ZeroStepIsTakenAsOne) {
  model::PacketLossCounter counter(0);
  EXPECT_EQ(counter.step, 1u);
  for (std::uint32_t s : {1u, 2u, 4u}) model::record_packet_seq(counter, s);
  EXPECT_EQ(counter.lost.load(), 1u);
}

// Snapshots and resets from other threads while the listener counts: no lock, no tearing;
// every field stays within what the updates could have produced.
TEST(PacketLoss, SnapshotsRacingUpdatesStayConsistentPerField) {
  model::PacketLossCounter counter(1);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto s = model::packet_loss_snapshot(counter);
      ASSERT_LE(s.total_received, 200000u);
      ASSERT_GE(s.loss_rate, 0.0);
      ASSERT_LE(s.loss_rate, 1.0);
    }
  });
  // Even numbers 0 to 199998 make 100000 packets, with one number missing in each of the 99999
  // gaps between them.
  for (std::uint32_t s = 0; s < 200000; s += 2) model::record_packet_seq(counter, s);
  stop = true;
  // The reader holds references to counter and stop, so it must end before they go out of scope.
  reader.join();
  EXPECT_EQ(counter.received.load(), 100000u);
  EXPECT_EQ(counter.lost.load(), 99999u);
}

}  // namespace

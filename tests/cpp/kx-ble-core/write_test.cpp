// Writes to a connected headset: chunking at MTU - 3, the characteristic choice, failures,
// and frames of concurrent writers kept apart.
#include "ble/lib.hpp"
#include "support/ble_fixture.hpp"
#include "kx-ble-core/src/write.hpp"

namespace ble_test {
namespace {

constexpr std::string_view kWrite = "kx_ble_core::write";

// Steps by 7 modulo 256, so values repeat only after 256 bytes. With chunks of 244 bytes the
// second starts at 172, not 0, so a swapped or repeated chunk changes the joined data.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

class WriteTest : public BleTest {
 protected:
  void SetUp() override {
    BleTest::SetUp();
    init();
    sim::HeadsetConfig cfg;
    cfg.id = uuid(kHeadsetId);
    cfg.answer_requests = false;
    add_headset(cfg);
    ASSERT_TRUE(run(orvik::ble::connect_peripheral(kHeadsetId)).ok());
    // Connecting may itself write to the headset and log, so both records are emptied last. Each
    // test then sees only what it caused.
    sim::clear_writes(uuid(kHeadsetId));
    orvik::testing::clear_logs();
  }
  std::vector<std::size_t> chunk_sizes() {
    std::vector<std::size_t> out;
    for (const auto& w : sim::writes(uuid(kHeadsetId))) out.push_back(w.data.size());
    return out;
  }
  std::vector<std::uint8_t> joined() {
    std::vector<std::uint8_t> out;
    for (const auto& w : sim::writes(uuid(kHeadsetId))) out.insert(out.end(), w.data.begin(), w.data.end());
    return out;
  }
  // Compares level, target and the whole message, so the same text logged at a lower level or by
  // another module doesn't count.
  bool error_logged(const std::string& message) {
    for (const auto& r : orvik::testing::captured_logs())
      if (r.level == orvik::log::Level::Error && r.target == kWrite && r.message == message) return true;
    return false;
  }
};

struct ChunkCase {
  std::size_t mtu;
  std::size_t size;
  std::vector<std::size_t> chunks;
};

class ChunkTest : public WriteTest, public ::testing::WithParamInterface<ChunkCase> {};

// Three bytes of each packet go to the ATT opcode and handle. At an MTU of 247 that leaves 244, so
// 600 bytes become 244, 244 and 112; at 23 it leaves 20, so 45 bytes become 20, 20 and 5. An exact
// fit adds no empty chunk at the end.
TEST_P(ChunkTest, CutsIntoMtuMinusThree) {
  // The MTU is one setting for the core, not one per peripheral, and has to be in place before the
  // write that it cuts.
  kx_ble_core::connect::set_mtu(GetParam().mtu);
  auto data = pattern(GetParam().size);
  run(kx_ble_core::write::write_value(kHeadsetId, data, true));
  EXPECT_EQ(chunk_sizes(), GetParam().chunks);
  EXPECT_EQ(joined(), data);
  for (const auto& w : sim::writes(uuid(kHeadsetId))) {
    EXPECT_EQ(w.characteristic, sim::kHeadsetWrite);
    EXPECT_EQ(w.type, platform::WriteType::WithoutResponse);
  }
  EXPECT_TRUE(orvik::testing::logged("write_value done.", kWrite));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkTest,
                         ::testing::Values(ChunkCase{247, 600, {244, 244, 112}}, ChunkCase{247, 244, {244}},
                                           ChunkCase{23, 45, {20, 20, 5}}, ChunkCase{517, 1030, {514, 514, 2}},
                                           ChunkCase{247, 0, {}}));

// 22 and 518 lie just outside the accepted range, whose ends 23 and 517 appear in the table above.
// Cutting 300 bytes into 244 and 56 shows that the earlier 247 still holds.
TEST_F(WriteTest, RefusedMtuKeepsTheChunkSize) {
  kx_ble_core::connect::set_mtu(22);
  kx_ble_core::connect::set_mtu(518);
  run(kx_ble_core::write::write_value(kHeadsetId, pattern(300), true));
  EXPECT_EQ(chunk_sizes(), (std::vector<std::size_t>{244, 56}));
}

TEST_F(WriteTest, LogsTheDataInHexAndDecimal) {
  run(kx_ble_core::write::write_value(kHeadsetId, {0x0a, 0xff, 0x01}, true));
  EXPECT_TRUE(orvik::testing::logged(std::string("write_value, peripheral_id: ") + kHeadsetId + ", data: [0a, ff, 01]", kWrite));
  EXPECT_TRUE(orvik::testing::logged(std::string("Writing value to peripheral: ") + kHeadsetId + ", data: [10, 255, 1]", kWrite));
}

TEST_F(WriteTest, EmptyDataWritesNothingButLogsBothDebugLines) {
  run(kx_ble_core::write::write_value(kHeadsetId, {}, true));
  EXPECT_TRUE(sim::writes(uuid(kHeadsetId)).empty());
  EXPECT_TRUE(orvik::testing::logged(std::string("write_value, peripheral_id: ") + kHeadsetId + ", data: []", kWrite));
  // The closing line is logged even when there was nothing to send, so it marks the end of the
  // call and not a delivery.
  EXPECT_TRUE(orvik::testing::logged("write_value done.", kWrite));
}

TEST_F(WriteTest, WithResponseNeedsAWriteCharacteristic) {
  // The headset's service only has WRITE WITHOUT RESPONSE.
  run(kx_ble_core::write::write_value(kHeadsetId, pattern(10), false));
  EXPECT_TRUE(sim::writes(uuid(kHeadsetId)).empty());
  // write_value hands no result back to its caller, so the log is the one place where this failure
  // can be seen.
  EXPECT_TRUE(error_logged(std::string("Write value process failed: Write characteristic not found for peripheral: Peripheral(") +
                           kHeadsetId + ")"));
  EXPECT_TRUE(orvik::testing::logged("write_value done.", kWrite));
}

TEST_F(WriteTest, FailedChunkStopsTheRest) {
  // The final 1 lets one write through before the error. Of the three chunks that 600 bytes need,
  // the first is recorded, the second fails and the third is not tried.
  sim::set_write_error(uuid(kHeadsetId), "GATT error 0x0e", 1);
  run(kx_ble_core::write::write_value(kHeadsetId, pattern(600), true));
  EXPECT_EQ(chunk_sizes(), std::vector<std::size_t>{244});
  EXPECT_TRUE(error_logged("Write value process failed: GATT error 0x0e"));
  EXPECT_TRUE(orvik::testing::logged("write_value done.", kWrite));
}

struct BadTargetCase {
  const char* name;
  const char* id;
  bool clear_central;
  std::string error;
};

class BadTargetTest : public WriteTest, public ::testing::WithParamInterface<BadTargetCase> {};

// The target is resolved before anything is sent. A missing central and an unparsable id are
// logged as they are, while an unknown peripheral fails inside the write process and carries its
// prefix.
TEST_P(BadTargetTest, LogsAndWritesNothing) {
  if (GetParam().clear_central) kx_ble_core::adapter::set_central(nullptr);
  run(kx_ble_core::write::write_value(GetParam().id, pattern(10), true));
  EXPECT_TRUE(sim::writes(uuid(kHeadsetId)).empty());
  EXPECT_TRUE(error_logged(GetParam().error)) << GetParam().error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTargetTest,
    ::testing::Values(
        BadTargetCase{"no_central", BleTest::kHeadsetId, true, "No central adapter available."},
        BadTargetCase{"not_a_uuid", "nope", false, "invalid UUID length 4 in \"nope\": expected 32 hex digits, optionally hyphenated"},
        BadTargetCase{"unknown", "99999999-9999-4999-8999-999999999999", false,
                      "Write value process failed: Peripheral 99999999-9999-4999-8999-999999999999 not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every writer fills its frame with its own number, 1 to 4, so each byte tells who sent it. A
// frame of 700 bytes is cut into 244, 244 and 212, which makes 12 chunks in total.
TEST_F(WriteTest, ConcurrentFramesAreNotInterleaved) {
  // Each chunk write takes a while, so two unserialised writers would alternate chunks.
  sim::set_write_delay(uuid(kHeadsetId), 5ms);
  constexpr int kWriters = 4;
  std::vector<std::future<void>> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::async(std::launch::async, [w] {
      run(kx_ble_core::write::write_value(kHeadsetId, std::vector<std::uint8_t>(700, static_cast<std::uint8_t>(w + 1)), true));
    }));
  for (auto& f : writers) f.get();
  auto writes = sim::writes(uuid(kHeadsetId));
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kWriters * 3));
  // Frames may come in any order, but each group of three chunks must carry the number found in
  // its first byte.
  for (std::size_t frame = 0; frame < writes.size(); frame += 3) {
    const std::uint8_t owner = writes[frame].data[0];
    for (std::size_t k = frame; k < frame + 3; ++k)
      for (auto b : writes[k].data) ASSERT_EQ(b, owner) << "chunk " << k;
  }
}

TEST_F(WriteTest, CentralHandleWritesWithoutResponse) {
  auto central = kx_ble_core::adapter::get_central();
  // Two levels are checked: that a value came back at all, and that the handle inside it is not
  // null.
  ASSERT_TRUE(central && *central);
  run((*central)->write_value(kHeadsetId, pattern(250)));
  EXPECT_EQ(chunk_sizes(), (std::vector<std::size_t>{244, 6}));
}

}  // namespace
}  // namespace ble_test

// Frames encoded by python3-protobuf (the seed corpus, written by tools/proto_corpus) are
// parsed here, and each decoded message re-encodes to exactly the bytes Python wrote.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "proto/codec.hpp"
#include "proto/msg_parser.hpp"

namespace orvik::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps one re-encoded payload per decoded message, in the order the parser hands them over, so
// the result can be compared with the stream as a whole.
class Reencoder : public MessageHandler {
 public:
  bool handle(const std::string&, const ProtoMessage& msg) override {
    encoded.push_back(encode(msg.message()));
    return true;
  }
  std::vector<Bytes> encoded;
};

class PythonPeerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PythonPeerTest, ReencodesByteForByte) {
  log::set_max_level(log::Level::Off);
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/tests/fuzz/corpus/fuzz_parser/" + GetParam() + "_whole",
                   std::ios::binary);
  ASSERT_TRUE(in) << GetParam();
  Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The seed's first byte is not part of the framed stream, so frame offsets count from the second
  // byte.
  Bytes stream(seed.begin() + 1, seed.end());

  std::vector<Bytes> payloads;  // cut out by the length fields
  for (std::size_t pos = 0; pos + 14 <= stream.size();) {
    // The length is little-endian, with 12 bytes before the payload and 2 after it. Length bytes
    // 05 01 give 5 + 256 = 261, so the payload starts at pos + 12 and the next frame at pos + 275.
    std::size_t n = stream[pos + 7] | (stream[pos + 8] << 8);
    payloads.emplace_back(stream.begin() + pos + 12, stream.begin() + pos + 12 + n);
    pos += n + 14;
  }
  auto rec = std::make_shared<Reencoder>();
  MsgParser parser("peer", {rec});
  parser.feed(stream);
  // Comparing whole vectors also catches a dropped, extra or reordered message, not just differing
  // bytes.
  EXPECT_EQ(rec->encoded, payloads);
  log::set_max_level(log::Level::Trace);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PythonPeerTest,
                         ::testing::Values("eeg", "imu", "ppg", "eeg_diag", "device_info", "headset_status", "history",
                                           "ota_resp", "host_event", "audio_event", "diag_config", "empty_payload",
                                           "req_device_info", "req_sensor_config", "req_ota", "req_settings",
                                           "stream_of_eeg"));

}  // namespace
}  // namespace orvik::proto

// The frame parser: chunking, resynchronisation, overflow, module rules and log lines.
#include <algorithm>
#include <numeric>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "proto/codec.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvik/msg_builder.hpp"
#include "test_util.hpp"

namespace orvik::proto {
namespace {

using testutil::concat;
using testutil::hex;
using Bytes = std::vector<std::uint8_t>;

// Log target under which the parser writes its lines; the captured messages are filtered by this
// exact string.
constexpr std::string_view kParser = "orvik_sdk::proto::msg_parser";

// Handler that notes every message it is given. The vectors grow together, so one index describes
// the same message in all of them, and the consume flag decides whether later handlers in the
// chain get a turn.
class Recorder : public MessageHandler {
 public:
  explicit Recorder(bool consume = true) : consume_(consume) {}
  bool handle(const std::string& device_id, const ProtoMessage& msg) override {
    devices.push_back(device_id);
    texts.push_back(msg.debug_text());
    // A message holds either a request or a response, so the kind has to be checked before the
    // matching accessor is used.
    if (msg.is_request()) {
      ids.push_back(msg.request().msg_id());
    } else {
      ids.push_back(msg.response().msg_id());
    }
    requests.push_back(msg.is_request());
    return consume_;
  }
  std::vector<std::string> devices;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> ids;
  std::vector<bool> requests;

 private:
  bool consume_;
};

// For ids 1 to 127 the frame is 16 bytes: a 12-byte header, the payload 08 <id> and a 2-byte CRC.
// Several tests below rely on these offsets.
Bytes response_frame(std::uint32_t msg_id) {
  OrvikResp r;
  r.set_msg_id(msg_id);
  return build_response_frame(r).value();
}

// Takes the module bytes first, while encode_frame wants the payload first. It allows module pairs
// and payloads that the normal builder would not produce.
Bytes frame(std::uint8_t src, std::uint8_t dst, const Bytes& payload) { return encode_frame(payload, src, dst).value(); }

class ParserTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the fixture's parser has already written its
  // creation line by this point.
  void SetUp() override { testing::capture_logs(); }
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Declared after rec because its initialiser uses it; members are built in declaration order.
  // The test and the parser share the recorder.
  MsgParser parser{"dev-1", {rec}};

  std::vector<std::string> logs() { return testing::captured_messages(kParser); }
  // Compares complete messages, not substrings, so a changed word or number in a log line fails
  // the test.
  bool has_log(std::string_view m) {
    auto l = logs();
    return std::find(l.begin(), l.end(), m) != l.end();
  }
};

TEST_F(ParserTest, CreationLogsTheSettings) {
  // Clears earlier lines, so the one found below can only come from the parser created next.
  testing::clear_logs();
  MsgParser p("x", {});
  EXPECT_TRUE(testing::logged("ParserType: Orvik, Project ID: 0x20, Header version: 2, header_prefix: "
                              "[4d, 52, 56, 4e, 02, 20, 01]",
                              kParser));
}

// Feeds 13, 2 and 1 bytes of a 16-byte frame. The frame length is already known after the first
// chunk, nothing is dispatched at 15 bytes, and the last byte triggers exactly one dispatch.
TEST_F(ParserTest, FrameSplitOverChunksIsDispatchedOnceAtItsLastByte) {
  Bytes f = response_frame(5);  // 16 bytes
  ASSERT_EQ(f.size(), 16u);
  parser.feed(Bytes(f.begin(), f.begin() + 13));
  EXPECT_EQ(parser.expected_len(), 16u);
  parser.feed(Bytes(f.begin() + 13, f.begin() + 15));
  EXPECT_TRUE(rec->ids.empty());
  parser.feed(Bytes(f.begin() + 15, f.end()));
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{5});
  EXPECT_EQ(rec->devices, std::vector<std::string>{"dev-1"});
  EXPECT_TRUE(has_log("recv chunk: +2B, buffer: 15/16 (expected: 16)"));
  EXPECT_TRUE(has_log("recv chunk: +1B, buffer: 16/16 (expected: 16)"));
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST_F(ParserTest, TwoFramesInOneChunkInOrderAndAHalfFrameWaits) {
  Bytes next = response_frame(3);
  // The chunk holds 16 + 16 + 8 bytes: two whole frames, which are dispatched within the same feed
  // call, and half of a third, which stays buffered.
  Bytes chunk = concat(concat(response_frame(1), response_frame(2)), Bytes(next.begin(), next.begin() + 8));
  parser.feed(chunk);
  EXPECT_EQ(rec->ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(parser.buffered(), 8u);
  parser.feed(Bytes(next.begin() + 8, next.end()));
  EXPECT_EQ(rec->ids, (std::vector<std::uint32_t>{1, 2, 3}));
}

// With 12 bytes the parser only waits and leaves the expected length at 0; the split test above
// shows that 13 are enough. An empty payload is a valid message, and its frame is just 14 bytes of
// header and CRC.
TEST_F(ParserTest, TwelveBytesWaitAndAnEmptyPayloadDecodesToDefaults) {
  Bytes f = frame(MODULE_MCU, MODULE_APP, {});
  ASSERT_EQ(f.size(), 14u);
  parser.feed(Bytes(f.begin(), f.begin() + 12));
  EXPECT_TRUE(has_log("Buffer length: 12"));
  EXPECT_EQ(parser.expected_len(), 0u);
  parser.feed(Bytes(f.begin() + 12, f.end()));
  ASSERT_EQ(rec->texts.size(), 1u);
  // rfind with start position 0 can only match at the beginning, so this is a "starts with" check
  // that ignores the remaining fields.
  EXPECT_EQ(rec->texts[0].rfind("OrvikResp(OrvikResp { msg_id: 0, err_code: None, device_info: None,", 0), 0u)
      << rec->texts[0];
}

TEST_F(ParserTest, OverflowEmptiesTheBufferAndDropsTheChunk) {
  parser.feed(Bytes(100, 0x4D));  // never a whole prefix: kept only as a possible prefix start
  // Read back from the parser instead of assumed, as the search for a prefix decides how much of
  // the 0x4D run is kept.
  std::size_t held = parser.buffered();
  // One byte more than the remaining room. The chunk is not cut to fit: it is dropped together
  // with what was buffered.
  parser.feed(Bytes(BUFFER_MAX_SIZE - held + 1, 0));
  EXPECT_TRUE(has_log(fmt::format("Buffer is out of space. (BUFFER_MAX_SIZE = 10240), buffer length: {}, data len: {}",
                                  held, BUFFER_MAX_SIZE - held + 1)));
  EXPECT_EQ(parser.buffered(), 0u);
  // the parser works on afterwards
  parser.feed(response_frame(9));
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{9});
}

TEST_F(ParserTest, ChunkFillingTheBufferExactlyIsAccepted) {
  // One frame of exactly BUFFER_MAX_SIZE bytes, fed whole.
  OrvikResp r;
  r.set_msg_id(4);
  r.mutable_software_version()->set_version(std::string(BUFFER_MAX_SIZE - 100, 'v'));
  // Measures everything in the frame other than the text: framing, msg_id and the keys and lengths
  // around the version. The trial text is 100 bytes short of the limit, and both sizes lie between
  // 128 and 16383, so their length varints have the same width and the measured overhead also fits
  // the final frame.
  std::size_t over = build_response_frame(r).value().size() - (BUFFER_MAX_SIZE - 100);  // framing overhead
  r.mutable_software_version()->set_version(std::string(BUFFER_MAX_SIZE - over, 'v'));
  Bytes f = build_response_frame(r).value();
  ASSERT_EQ(f.size(), BUFFER_MAX_SIZE);
  parser.feed(f);
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{4});
}

TEST_F(ParserTest, EmptyChunkIsAnError) {
  parser.feed({});
  EXPECT_TRUE(has_log("Data should not be empty"));
}

TEST_F(ParserTest, BadCrcIsSkippedAndTheNextFrameFound) {
  Bytes bad = response_frame(1);
  // Flips only the CRC's last byte. Header and length stay valid, so the frame is complete and
  // fails on the checksum alone.
  bad[bad.size() - 1] ^= 0xFF;
  parser.feed(concat(bad, response_frame(2)));
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{2});
  // The CRC is stored low byte first in the last two bytes and covers the 14 bytes of header and
  // payload before it.
  std::uint16_t stored = static_cast<std::uint16_t>(bad[14] | (bad[15] << 8));
  std::uint16_t computed = crc16(std::span(bad.data(), 14));
  EXPECT_TRUE(has_log(fmt::format(
      "CRC16 verification failed, expected: {:04x}, calculated: {:04x}, expected_length: 16, buffer: {}", stored,
      computed, hex_list(bad))));
  EXPECT_TRUE(has_log("CRC verification failed"));
}

TEST_F(ParserTest, GarbageBeforeAPrefixIsDroppedWithAWarning) {
  parser.feed(concat(Bytes{1, 2, 3}, response_frame(6)));
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{6});
  EXPECT_TRUE(has_log("Found header at index: 3, unexpected_data: [1, 2, 3]"));
}

TEST_F(ParserTest, NoPrefixEmptiesTheBuffer) {
  // 0xAB is not the first byte of the prefix, so no tail of this chunk can be the start of a frame
  // and nothing is kept.
  Bytes junk(20, 0xAB);
  parser.feed(junk);
  EXPECT_TRUE(has_log("Proto header is mismatch, drop the message, buffer: " + hex_list(junk)));
  EXPECT_TRUE(has_log("header_prefix: [77, 82, 86, 78, 2, 32, 1]"));
  EXPECT_EQ(parser.buffered(), 0u);
}

// A prefix cut by the chunk boundary behind garbage must survive to the next chunk.
TEST_F(ParserTest, PartialPrefixAtTheEndIsKept) {
  Bytes f = response_frame(8);
  // 15 bytes of garbage plus the first 3 of the prefix. Clearing the whole buffer here would lose
  // the start of the frame, and the next chunk could no longer complete it.
  parser.feed(concat(Bytes(15, 0xEE), Bytes(f.begin(), f.begin() + 3)));
  EXPECT_EQ(parser.buffered(), 3u);
  parser.feed(Bytes(f.begin() + 3, f.end()));
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{8});
}

// Garbage followed by a header cut short by the chunk boundary: wait for the header.
TEST_F(ParserTest, ShortHeaderAfterGarbageWaitsForTheRest) {
  Bytes f = response_frame(11);
  // These 14 bytes are enough for the search to run, but once the 5 garbage bytes are gone only 9
  // remain, less than a full header.
  parser.feed(concat(Bytes(5, 0xEE), Bytes(f.begin(), f.begin() + 9)));
  EXPECT_EQ(parser.buffered(), 9u);
  parser.feed(Bytes(f.begin() + 9, f.end()));
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{11});
}

// A damaged length field that no frame in the buffer could have is resynchronised at once
// instead of stalling the stream until the buffer overflows.
TEST_F(ParserTest, ImpossibleLengthResynchronisesAtOnce) {
  Bytes bad = response_frame(1);
  // Bytes 7 and 8 hold the payload length. FF FF means 65535, plus 14 bytes of framing gives the
  // 65549 in the log line, far above the 10240 the buffer can hold.
  bad[7] = 0xFF;
  bad[8] = 0xFF;
  parser.feed(concat(bad, response_frame(2)));
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(has_log(fmt::format("Frame length 65549 exceeds BUFFER_MAX_SIZE = 10240, header: {}",
                                  hex_list(std::span(bad.data(), 12)))));
}

TEST_F(ParserTest, UndecodablePayloadIsLoggedAndSkipped) {
  // The frame itself is correct, CRC included, so the failure can only come from decoding the
  // payload. The parser then has to step over this frame and go on with the next.
  Bytes f = frame(MODULE_MCU, MODULE_APP, hex("0A 01 01"));  // msg_id as length-delimited
  parser.feed(concat(f, response_frame(3)));
  EXPECT_EQ(rec->ids, std::vector<std::uint32_t>{3});
  std::string text = "failed to decode Protobuf message: OrvikResp.msg_id: invalid wire type: LengthDelimited "
                     "(expected Varint)";
  // The failure is logged twice: by the decoding layer under its own target, and by the parser
  // with the same text wrapped in DecodingError.
  EXPECT_TRUE(testing::logged("Decoding error for type proto::orvik::OrvikResp: " + text, "orvik_sdk::proto::enums"));
  EXPECT_TRUE(has_log("Failed to parse message, error: DecodingError(" + text + ")"));
}

// Handlers run in list order. The first returns false and lets the message pass, the second
// returns true, so the third must see nothing.
TEST_F(ParserTest, HandlerChainStopsAtTheFirstThatConsumes) {
  auto pass = std::make_shared<Recorder>(false);
  auto take = std::make_shared<Recorder>(true);
  auto never = std::make_shared<Recorder>(true);
  MsgParser p("dev-2", {pass, take, never});
  p.feed(response_frame(1));
  EXPECT_EQ(pass->ids.size(), 1u);
  EXPECT_EQ(take->ids.size(), 1u);
  EXPECT_TRUE(never->ids.empty());
}

// One pair of module bytes and its outcome. The request flag only matters when the message is
// dispatched, the error text only when it is not.
struct ModuleCase {
  std::string name;
  std::uint8_t src, dst;
  bool dispatched;
  bool request;
  std::string error;
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

// Inherits the fixture for its parser and log helpers. WithParamInterface adds only the parameter;
// TestWithParam would bring in a second Test base class.
class ModuleRuleTest : public ParserTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModuleRuleTest, ModuleBytesChooseTheMessage) {
  const ModuleCase& c = GetParam();
  // 08 2A is msg_id 42 and is valid as a request and as a response, so the module bytes alone
  // decide which of them is built.
  parser.feed(frame(c.src, c.dst, hex("08 2A")));
  if (c.dispatched) {
    ASSERT_EQ(rec->ids, std::vector<std::uint32_t>{42});
    EXPECT_EQ(rec->requests[0], c.request);
  } else {
    EXPECT_TRUE(rec->ids.empty());
    EXPECT_TRUE(has_log("Failed to parse message, error: " + c.error));
  }
}

// Module 1 is the MCU. In these rows a frame from it to another module is a response, and one to
// it from another module is a request. With 1 on both sides or on neither, the direction is
// undefined and the frame is refused, each with its own error.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleRuleTest,
                         ::testing::Values(ModuleCase{"mcu_to_app", 1, 0, true, false, ""},
                                           ModuleCase{"mcu_to_other", 1, 7, true, false, ""},
                                           ModuleCase{"app_to_mcu", 0, 1, true, true, ""},
                                           ModuleCase{"other_to_mcu", 9, 1, true, true, ""},
                                           ModuleCase{"mcu_to_mcu", 1, 1, false, false, "InvalidModule(Orvik, 1, 1)"},
                                           ModuleCase{"app_to_app", 0, 0, false, false,
                                                      "InvalidDestinationModule(Orvik, 0)"}),
                         [](const auto& i) { return i.param.name; });

// Any chunking of a stream yields the same messages in the same order.
class ChunkingTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkingTest, AnyChunkSizeYieldsEveryFrameInOrder) {
  testing::capture_logs();
  log::set_max_level(log::Level::Info);
  Bytes stream;
  std::vector<std::uint32_t> want;
  for (std::uint32_t id = 1; id <= 40; ++id) {
    OrvikResp r;
    r.set_msg_id(id);
    auto* eeg = r.mutable_sensor_data()->mutable_eeg_data();
    // Frames grow with the id, so chunk edges fall at changing offsets. The floats alone total
    // 9840 bytes, and with framing the stream exceeds the 10240-byte buffer, so finished frames
    // have to leave it along the way.
    for (std::uint32_t k = 0; k < id * 3; ++k) eeg->add_eeg_voltages(static_cast<float>(k));
    stream = concat(stream, build_response_frame(r).value());
    want.push_back(id);
  }
  auto rec = std::make_shared<Recorder>();
  MsgParser p("chunks", {rec});
  std::size_t step = GetParam();
  std::mt19937 rng(7);
  for (std::size_t pos = 0; pos < stream.size();) {
    // A step of 0 selects random chunk sizes from 1 to 300. The generator has a fixed seed, so a
    // failure repeats with the same cuts.
    std::size_t n = step ? step : 1 + rng() % 300;
    // Shortens the last chunk to what is left, which keeps the iterators within the stream.
    n = std::min(n, stream.size() - pos);
    p.feed(Bytes(stream.begin() + pos, stream.begin() + pos + n));
    pos += n;
  }
  EXPECT_EQ(rec->ids, want);
  EXPECT_EQ(p.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkingTest, ::testing::Values(1, 7, 13, 20, 244, 4096, 0));

TEST(ParserRegistry, InsertReplacesFindAndRemove) {
  ParserRegistry reg;
  auto a = std::make_shared<MsgParser>("a", std::vector<std::shared_ptr<MessageHandler>>{});
  auto b = std::make_shared<MsgParser>("a", std::vector<std::shared_ptr<MessageHandler>>{});
  // Observes the first parser without keeping it alive.
  std::weak_ptr<MsgParser> weak_a = a;
  // Moving gives up the test's own reference, so the registry alone owns the parser, and its
  // release on replacement becomes visible through weak_a.
  reg.insert("a", std::move(a));
  EXPECT_EQ(reg.find("a").get(), weak_a.lock().get());
  reg.insert("a", b);
  EXPECT_TRUE(weak_a.expired()) << "the replaced parser is released";
  EXPECT_EQ(reg.find("a"), b);
  EXPECT_EQ(reg.find("missing"), nullptr);
  reg.remove("a");
  EXPECT_EQ(reg.find("a"), nullptr);
  // Repeated calls must return the same registry object; otherwise a parser inserted through one
  // call could not be found through the next.
  EXPECT_EQ(&msg_parsers(), &msg_parsers());
}

}  // namespace
}  // namespace orvik::proto

namespace orvik::proto {
namespace {

// Reads every message as a response without checking its kind, so it may only be fed response
// frames.
class Counter : public MessageHandler {
 public:
  bool handle(const std::string&, const ProtoMessage& msg) override {
    // Unsynchronised on purpose: the parser's mutex is what serialises handlers of one device.
    ids.push_back(msg.response().msg_id());
    return true;
  }
  std::vector<std::uint32_t> ids;
};

// Chunks of one device fed from several threads are parsed one at a time: whole-frame
// chunks never interleave, so every frame arrives intact.
TEST(ParserConcurrency, FeedsFromManyThreadsAreSerialised) {
  log::set_max_level(log::Level::Error);
  auto counter = std::make_shared<Counter>();
  auto parser = std::make_shared<MsgParser>("shared", std::vector<std::shared_ptr<MessageHandler>>{counter});
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own shared_ptr copy of the one parser, so they all feed the same
    // buffer.
    threads.emplace_back([t, parser] {
      for (int k = 0; k < kPerThread; ++k) {
        OrvikResp r;
        // Gives every frame its own id: thread 0 uses 1 to 500 and thread 3 uses 1501 to 2000, so
        // a lost or doubled frame shows up in the final comparison.
        r.set_msg_id(static_cast<std::uint32_t>(t * kPerThread + k + 1));
        r.mutable_sensor_data()->mutable_eeg_data()->add_eeg_voltages(1.0f);
        parser->feed(build_response_frame(r).value());
      }
    });
  }
  // All threads must be joined before the ids are read, since the vector has no lock of its own.
  for (auto& th : threads) th.join();
  std::vector<std::uint32_t> got = counter->ids;
  // The order between threads is arbitrary, so the ids are sorted and compared as a set with 1 to
  // 2000.
  std::sort(got.begin(), got.end());
  std::vector<std::uint32_t> want(kThreads * kPerThread);
  std::iota(want.begin(), want.end(), 1u);
  EXPECT_EQ(got, want);
  log::set_max_level(log::Level::Trace);
}

}  // namespace
}  // namespace orvik::proto

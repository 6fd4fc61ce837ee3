// Throughput of the receive path: a stream of EEG frames (224 voltages and 7 electrode
// statuses each) cut into 244-byte BLE chunks, fed through MsgParser::feed and decoded.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "log/log.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvik/msg_builder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrames = 256;
constexpr std::size_t kChunk = 244;

// Builds one complete response frame. Its 224 voltages are 32 samples of 7 channels, which is why
// stream() advances the sequence number by 32 per frame.
Bytes eeg_frame(std::uint32_t seq) {
  orvik::OrvikResp r;
  auto* e = r.mutable_sensor_data()->mutable_eeg_data();
  e->set_seq_num(seq);
  e->set_timestamp_ms(1000 + seq);
  e->set_sample_rate_hz(orvik::EegSampleRate_EegSampleRate256hz);
  // The voltages cycle through 50 values in steps of 0.5, from -12.0 at i = 0 to 12.5 at i = 49.
  for (int i = 0; i < 224; ++i) e->add_eeg_voltages(static_cast<float>(i % 50) * 0.5f - 12.0f);
  auto* s = e->mutable_electrode_status();
  for (auto* st : {s->mutable_m2(), s->mutable_t4(), s->mutable_a2(), s->mutable_ref1(), s->mutable_bias(),
                   s->mutable_m1(), s->mutable_ref2()}) {
    st->set_lead_off(seq % 2 == 0);
    st->set_aclq_state(orvik::EegContactState_EegContactGood);
    st->set_impedance(12.5f);
  }
  return orvik::proto::build_response_frame(r).value();
}

struct Stream {
  std::vector<Bytes> chunks;
  std::size_t bytes = 0;
};

// Built on the first call and then shared. run() fetches it before its timed loop, so building the
// frames is not measured.
const Stream& stream() {
  static const Stream s = [] {
    Bytes all;
    for (std::uint32_t k = 0; k < kFrames; ++k) {
      Bytes f = eeg_frame(k * 32);
      all.insert(all.end(), f.begin(), f.end());
    }
    Stream out;
    out.bytes = all.size();
    // The cut ignores frame boundaries, so a frame can be spread over several chunks and the
    // parser has to reassemble it. The last chunk may be short: 600 bytes would give 244, 244 and
    // 112.
    for (std::size_t pos = 0; pos < all.size(); pos += kChunk)
      out.chunks.emplace_back(all.begin() + pos, all.begin() + std::min(all.size(), pos + kChunk));
    return out;
  }();
  return s;
}

// Consumes each message the way a listener would: reads every voltage.
class Consumer : public orvik::proto::MessageHandler {
 public:
  bool handle(const std::string&, const orvik::proto::ProtoMessage& msg) override {
    // Reads the EEG payload without checking the message kind, because the stream holds nothing
    // but EEG responses.
    const auto& eeg = msg.response().sensor_data().eeg_data();
    float sum = 0;
    for (float v : eeg.eeg_voltages()) sum += v;
    benchmark::DoNotOptimize(sum);
    ++frames;
    return true;
  }
  std::size_t frames = 0;
};

void run(benchmark::State& state) {
  const Stream& s = stream();
  // Shared ownership lets the parser call the consumer while run() keeps access to its frame
  // count.
  auto consumer = std::make_shared<Consumer>();
  // One parser serves all iterations. The stream ends exactly at the end of a frame, so replaying
  // it leaves no partial frame between passes.
  orvik::proto::MsgParser parser("bench", {consumer});
  for (auto _ : state) {
    for (const Bytes& c : s.chunks) parser.feed(c);
  }
  // Every frame must arrive exactly once: 10 iterations need 2560. The check relies on feed having
  // delivered its messages to the handler before it returns.
  if (consumer->frames != kFrames * state.iterations()) state.SkipWithError("frames lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
  state.counters["frame_bytes"] = static_cast<double>(s.bytes) / kFrames;
}

void BM_ParseEegStream(benchmark::State& state) {
  orvik::log::set_max_level(orvik::log::Level::Off);
  run(state);
}
BENCHMARK(BM_ParseEegStream);

// The level the Python logging bridge runs at: the per-chunk Debug line is formatted too.
class NullLogger : public orvik::log::Logger {
 public:
  void log(const orvik::log::Record&) override {}
};

void BM_ParseEegStreamDebugLogging(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static installs the logger only on the first call.
  static const bool installed = orvik::log::set_logger(std::make_unique<NullLogger>());
  (void)installed;
  orvik::log::set_max_level(orvik::log::Level::Debug);
  run(state);
  // The level is global, so it is turned off again to keep Debug formatting out of whatever runs
  // next.
  orvik::log::set_max_level(orvik::log::Level::Off);
}
BENCHMARK(BM_ParseEegStreamDebugLogging);

}  // namespace

BENCHMARK_MAIN();

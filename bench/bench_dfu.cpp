// Firmware-update costs that are not paced by the protocol: hashing the image, framing a
// data request and the mock headset's handling of one chunk. The CRC-32 we use (zlib) is
// measured against a plain bytewise table CRC-32 over the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "dfu/checksum.hpp"
#include "dfu/manager.hpp"
#include "orvik.pb.h"
#include "proto/orvik/msg_builder.hpp"
#include "testing/mock_transport.hpp"

namespace {

// Builds repeatable test bytes. The product i * 131 repeats every 256 bytes modulo 256, and i >> 9
// adds one more every 512 bytes so that successive blocks differ: bytes 0, 1 and 2 are 0, 131 and
// 6, while byte 512 is 1 instead of 0.
std::vector<std::uint8_t> image(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131u + (i >> 9));
  return v;
}

void BM_ImageDigests(benchmark::State& state) {
  const auto img = image(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto md5 = orvik::dfu::md5_hex(img);
    auto sha = orvik::dfu::sha256_hex(img);
    auto crc = orvik::dfu::crc32(img);
    benchmark::DoNotOptimize(md5);
    benchmark::DoNotOptimize(sha);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The arguments are image sizes in bytes, 64 KiB and 1 MiB; the peer and the CRC-only benchmark
// use the same two so that their rates line up.
BENCHMARK(BM_ImageDigests)->Arg(64 << 10)->Arg(1 << 20);

// Peer: bytewise table CRC-32, the simplest correct implementation.
void BM_PeerTableCrc32(benchmark::State& state) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight steps of the reflected CRC, one per bit. For i = 128, seven shifts bring c down to 1
    // and the eighth step gives 0xEDB88320. The table is filled before the timed loop and is not
    // counted.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  const auto img = image(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::uint32_t c = 0xFFFFFFFFu;
    // The low byte of the register, combined with the data byte, picks the table entry, and the
    // other 24 bits move down. Starting from all ones and inverting at the end follows the usual
    // CRC-32 convention, so an empty image would give 0.
    for (std::uint8_t b : img) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    benchmark::DoNotOptimize(c ^ 0xFFFFFFFFu);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PeerTableCrc32)->Arg(64 << 10)->Arg(1 << 20);

void BM_Crc32Only(benchmark::State& state) {
  const auto img = image(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvik::dfu::crc32(img));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Only)->Arg(64 << 10)->Arg(1 << 20);

::orvik::OrvikReq data_request(const std::vector<std::uint8_t>& img, std::uint32_t offset, std::size_t len) {
  ::orvik::OrvikReq req;
  // Adding one gives offset 0 the id 1, so the first segment does not carry id 0.
  req.set_msg_id(offset + 1);
  auto* d = req.mutable_ota_req()->mutable_ota_data();
  d->set_offset(offset);
  // Copies len bytes without a bounds check, so the caller must keep offset + len within the
  // image; the calls here use 0 + 221 of 4096 and 4096 + 221 of 1 MiB.
  d->set_data(img.data() + offset, len);
  return req;
}

// The request is built once outside the loop, leaving only the framing of a 221-byte segment to be
// timed.
void BM_FrameDataSegment(benchmark::State& state) {
  const auto img = image(4096);
  const auto req = data_request(img, 0, 221);
  for (auto _ : state) {
    auto f = orvik::proto::build_request_frame_silent(req);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_FrameDataSegment);

void BM_MockHeadsetChunk(benchmark::State& state) {
  const auto img = image(1 << 20);
  orvik::testing::MockDfuState st;
  st.firmware_size = static_cast<std::uint32_t>(img.size());
  // The mock is placed directly in the downloading state with the image size set, so no start
  // command has to be sent first.
  st.state = ::orvik::OtaState_Downloading;
  // Framed ahead of the loop so that only the handling is timed. The same segment at offset 4096
  // is replayed on every iteration against the same st.
  const auto frame = orvik::proto::build_request_frame_silent(data_request(img, 4096, 221)).value();
  for (auto _ : state) {
    auto out = orvik::testing::handle_mock_ota_command(st, frame);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MockHeadsetChunk);

}  // namespace

BENCHMARK_MAIN();

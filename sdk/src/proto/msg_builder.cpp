#include "proto/msg_builder.hpp"

#include <atomic>

#include "log/log.hpp"

namespace orvik::proto {

namespace {

constexpr std::string_view kTarget = "orvik_sdk::proto::msg_builder";

// CRC-16/MODBUS, sliced by 16: T[0] is the reflected 0xA001 table, T[k] advances a byte's
// contribution k bytes further, so sixteen bytes cost sixteen independent lookups instead
// of a chain of dependent ones (the CRC dominates the cost of receiving a frame).
constexpr std::size_t kSlices = 16;
using CrcTables = std::array<std::array<std::uint16_t, 256>, kSlices>;
constexpr CrcTables make_tables() {
  CrcTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < kSlices; ++k)
    for (unsigned i = 0; i < 256; ++i)
      t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  return t;
}
constexpr CrcTables kCrc = make_tables();

}  // namespace

std::string_view builder_type_name(BuilderType t) { return t == BuilderType::Orvik ? "Orvik" : "Varnel"; }

const MsgBuilder& MSG_BUILDER() {
  // Built without a log record: a record can take the GIL, and a Python thread that builds
  // its first frame with the GIL held would wait for this static's guard meanwhile.
  // Never destroyed: frames may be built while the process exits.
  static const MsgBuilder& builder = *[] {
    auto* b = new MsgBuilder();
    b->header_prefix.assign({'M', 'R', 'V', 'N'});
    b->header_prefix.push_back(2);
    b->header_prefix.push_back(0x20);
    b->header_prefix.push_back(1);
    b->builder_type = BuilderType::Orvik;
    b->header_version = 2;
    b->header_v2_extra = 0;
    return b;
  }();
  // The builder is announced once, by the first caller to get here, after the guard is free.
  static std::atomic<bool> announced{false};
  if (!announced.load(std::memory_order_acquire) && !announced.exchange(true, std::memory_order_acq_rel) &&
      log::enabled(log::Level::Debug)) {
    log::debug(kTarget, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
               builder.builder_type, 0x20, builder.header_version, hex_list(builder.header_prefix));
  }
  return builder;
}

std::uint16_t crc16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= kSlices; n -= kSlices, p += kSlices) {
    unsigned x = crc ^ (p[0] | (p[1] << 8));
    crc = static_cast<std::uint16_t>(
        kCrc[15][x & 0xFF] ^ kCrc[14][x >> 8] ^ kCrc[13][p[2]] ^ kCrc[12][p[3]] ^ kCrc[11][p[4]] ^ kCrc[10][p[5]] ^
        kCrc[9][p[6]] ^ kCrc[8][p[7]] ^ kCrc[7][p[8]] ^ kCrc[6][p[9]] ^ kCrc[5][p[10]] ^ kCrc[4][p[11]] ^
        kCrc[3][p[12]] ^ kCrc[2][p[13]] ^ kCrc[1][p[14]] ^ kCrc[0][p[15]]);
  }
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc[0][(crc ^ *p) & 0xFF]);
  return crc;
}

Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> payload, std::uint8_t src_module,
                                               std::uint8_t dst_module) {
  const MsgBuilder& b = MSG_BUILDER();
  if (payload.size() > MAX_PAYLOAD_LEN) {
    return err(fmt::format("payload of {} bytes exceeds the frame limit of {} bytes", payload.size(), MAX_PAYLOAD_LEN));
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(HEADER_LEN + payload.size() + CRC_LEN);
  frame.insert(frame.end(), b.header_prefix.begin(), b.header_prefix.end());
  auto n = static_cast<std::uint16_t>(payload.size());
  frame.push_back(static_cast<std::uint8_t>(n & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(n >> 8));
  if (b.header_version == 2) {
    frame.push_back(src_module);
    frame.push_back(dst_module);
    frame.push_back(b.header_v2_extra);
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace orvik::proto

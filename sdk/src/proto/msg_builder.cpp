#include "proto/msg_builder.hpp"

#include "log/log.hpp"

namespace orvik::proto {

namespace {

constexpr std::string_view kTarget = "orvik_sdk::proto::msg_builder";

// Reflected 0xA001 table of CRC-16/MODBUS.
constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_table();

}  // namespace

std::string_view builder_type_name(BuilderType t) { return t == BuilderType::Orvik ? "Orvik" : "Varnel"; }

const MsgBuilder& MSG_BUILDER() {
  static const MsgBuilder builder = [] {
    MsgBuilder b;
    b.header_prefix.assign({'M', 'R', 'V', 'N'});
    b.header_prefix.push_back(2);
    b.header_prefix.push_back(0x20);
    b.header_prefix.push_back(1);
    b.builder_type = BuilderType::Orvik;
    b.header_version = 2;
    b.header_v2_extra = 0;
    if (log::enabled(log::Level::Debug)) {
      log::debug(kTarget, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
                 b.builder_type, 0x20, b.header_version, hex_list(b.header_prefix));
    }
    return b;
  }();
  return builder;
}

std::uint16_t crc16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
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

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
  }
  out += ']';
  return out;
}

std::string dec_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace orvik::proto

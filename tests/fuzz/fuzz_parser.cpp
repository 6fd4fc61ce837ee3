// Arbitrary byte streams in arbitrary chunkings through a frame parser, and arbitrary
// payloads through both decoders. Whatever decodes must re-encode to bytes that decode
// to the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "log/log.hpp"
#include "proto/codec.hpp"
#include "proto/debug_text.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvik/msg_builder.hpp"

namespace {

using orvik::proto::ProtoMessage;

template <typename M>
void check_round_trip(const M& msg) {
  auto bytes = orvik::proto::encode(msg);
  if (bytes.size() != orvik::proto::encoded_len(msg)) std::abort();
  auto again = orvik::proto::decode<M>(bytes);
  if (!again.ok()) std::abort();
  if (orvik::proto::encode(again.value()) != bytes) std::abort();
}

class Exerciser : public orvik::proto::MessageHandler {
 public:
  bool handle(const std::string&, const ProtoMessage& msg) override {
    (void)msg.debug_text();
    ProtoMessage copy = msg.clone();
    if (copy.is_request()) {
      check_round_trip(copy.request());
      (void)orvik::proto::serialize_orvik_req_json(copy.request());
      (void)orvik::proto::build_request_frame_silent(copy.request());
    } else {
      check_round_trip(copy.response());
      (void)orvik::proto::build_response_frame(copy.response());
    }
    return true;
  }
};

template <typename M>
void decode_payload(const std::uint8_t* data, std::size_t size) {
  auto r = orvik::proto::decode<M>(std::span(data, size));
  if (r.ok()) {
    check_round_trip(r.value());
    (void)orvik::proto::debug_text(r.value());
  } else if (r.error().description == "invalid wire data") {
    // The wire check passed bytes that libprotobuf then refused: the two disagree.
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool init = [] {
    // No logger is installed, but every log line is still formatted.
    orvik::log::set_max_level(orvik::log::Level::Trace);
    return true;
  }();
  (void)init;
  if (size == 0) return 0;

  // Byte 0 is the largest chunk size (0: the whole stream in one chunk).
  const std::size_t max_chunk = data[0];
  const std::uint8_t* stream = data + 1;
  const std::size_t len = size - 1;

  auto handler = std::make_shared<Exerciser>();
  orvik::proto::MsgParser parser("fuzz", {handler});
  std::uint32_t lcg = data[0] * 2654435761u + 1;
  for (std::size_t pos = 0; pos < len;) {
    std::size_t n = len - pos;
    if (max_chunk) {
      lcg = lcg * 1664525u + 1013904223u;
      n = std::min<std::size_t>(n, 1 + (lcg >> 16) % max_chunk);
    }
    parser.feed(std::vector<std::uint8_t>(stream + pos, stream + pos + n));
    pos += n;
  }
  if (parser.buffered() > orvik::proto::BUFFER_MAX_SIZE) std::abort();

  decode_payload<orvik::OrvikReq>(stream, len);
  decode_payload<orvik::OrvikResp>(stream, len);
  return 0;
}

// Arbitrary payloads decoded as any message of the schema (byte 0 picks the message).
// The wire check and libprotobuf must agree, and whatever decodes must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <google/protobuf/message.h>

#include "proto/codec.hpp"
#include "proto/debug_text.hpp"
#include "proto/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const google::protobuf::FileDescriptor* file = orvik::OrvikReq::descriptor()->file();
  const google::protobuf::Descriptor* d = file->message_type(data[0] % file->message_type_count());
  std::unique_ptr<google::protobuf::Message> msg(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  auto r = orvik::proto::decode_into(*msg, std::span(data + 1, size - 1));
  if (!r.ok()) {
    if (r.error().description == "invalid wire data") std::abort();
    if (msg->ByteSizeLong() != 0) std::abort();  // nothing partly decoded is left behind
    return 0;
  }
  auto bytes = orvik::proto::encode(*msg);
  std::unique_ptr<google::protobuf::Message> again(msg->New());
  if (!orvik::proto::decode_into(*again, bytes).ok()) std::abort();
  if (orvik::proto::encode(*again) != bytes) std::abort();
  (void)orvik::proto::debug_text(*msg);
  (void)orvik::proto::message_to_json(*msg);
  return 0;
}

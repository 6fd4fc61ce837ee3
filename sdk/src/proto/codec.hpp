// The protobuf codec of the headset schema: exact-size encoding and strict decoding.
// libprotobuf does the work; a descriptor-driven pass over the wire bytes first refuses
// what libprotobuf would silently accept (a known field with a foreign wire type, keys
// above 32 bits, invalid UTF-8, ...) and names the message and field being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "common/result.hpp"
#include "orvik.pb.h"

namespace orvik::proto {

// Nesting budget of a decode: the top message has this many levels, each nested
// message or skipped group one less.
inline constexpr int RECURSION_LIMIT = 100;

// Why a decode failed, and where: `path` runs from the top message inwards, each entry
// the message being read and the field within it (empty when no field was being read).
struct DecodeError {
  struct Frame {
    std::string message;
    std::string field;
  };
  std::vector<Frame> path;
  std::string description;

  // Innermost message and field being read.
  const std::string& message() const;
  const std::string& field() const;
  // "failed to decode Protobuf message: OrvikReq.msg_id: invalid wire type ..."
  std::string to_string() const;
};

// Encoded length in bytes, without writing anything.
std::size_t encoded_len(const google::protobuf::Message& msg);
// Encodes in ascending tag order into a buffer sized exactly once.
std::vector<std::uint8_t> encode(const google::protobuf::Message& msg);

// Validates the wire bytes against the message's schema without decoding them.
// Sets *saw_unknown when the buffer holds fields the schema does not define.
Result<void, DecodeError> check_wire(const google::protobuf::Descriptor* descriptor,
                                     std::span<const std::uint8_t> bytes, bool* saw_unknown = nullptr);

// Clears `msg` and decodes `bytes` into it. On failure `msg` is left cleared.
Result<void, DecodeError> decode_into(google::protobuf::Message& msg, std::span<const std::uint8_t> bytes);

template <typename M>
Result<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M msg;
  auto r = decode_into(msg, bytes);
  if (!r.ok()) return err(std::move(r).error());
  return msg;
}

// An independent deep copy.
template <typename M>
std::unique_ptr<M> copy(const M& msg) {
  return std::make_unique<M>(msg);
}

}  // namespace orvik::proto

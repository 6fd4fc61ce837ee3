// The wire protocol's message types: the decoded message, the handler interface, the
// parser's error type, and the names of the protocol enums' values: each value's name in
// code (debug text, logs) and, for values that requests carry, its protocol name (JSON
// request log, the handler's summary line).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include "common/result.hpp"
#include "orvik.pb.h"
#include "proto/codec.hpp"
#include "proto/msg_builder.hpp"

namespace orvik::proto {

// Name in code of a listed value ("PowerOn"), or nullopt for a number the enum does not list.
std::optional<std::string_view> enum_code_name(const google::protobuf::EnumDescriptor* e, int number);
// Protocol name of a listed value ("ANC_ON"), or nullopt when it has none.
std::optional<std::string_view> enum_protocol_name(const google::protobuf::EnumDescriptor* e, int number);

// Whether the enum lists the number.
template <typename E>
bool is_listed(std::int32_t number) {
  return google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(number) != nullptr;
}

// The value for a listed number; nullopt for a number outside the enum.
template <typename E>
std::optional<E> enum_from_i32(std::int32_t number) {
  if (!is_listed<E>(number)) return std::nullopt;
  return static_cast<E>(number);
}

template <typename E>
std::optional<std::string_view> code_name(E value) {
  return enum_code_name(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

template <typename E>
std::optional<std::string_view> protocol_name(E value) {
  return enum_protocol_name(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace orvik::proto

// ---------------------------------------------------------------------------
// Decoded messages, the handler interface and the parser's errors.

namespace orvik::proto {

// Deletes a heap message; one on an arena goes with the arena (and is never touched here,
// so the order in which a move assignment replaces the members does not matter).
struct ReleaseMessage {
  bool heap = true;
  template <typename M>
  void operator()(M* m) const {
    if (heap) delete m;
  }
};

// One decoded message owning its content: a request or a response/event.
class ProtoMessage {
 public:
  explicit ProtoMessage(std::unique_ptr<::orvik::OrvikReq> req);
  explicit ProtoMessage(std::unique_ptr<::orvik::OrvikResp> resp);
  // A message decoded into `arena`, which it keeps (and frees last).
  ProtoMessage(std::unique_ptr<google::protobuf::Arena> arena, ::orvik::OrvikReq* req);
  ProtoMessage(std::unique_ptr<google::protobuf::Arena> arena, ::orvik::OrvikResp* resp);
  ProtoMessage(ProtoMessage&&) noexcept = default;
  ProtoMessage& operator=(ProtoMessage&&) noexcept = default;

  bool is_request() const { return req_ != nullptr; }
  // Precondition: is_request() for request(), !is_request() for response().
  const ::orvik::OrvikReq& request() const { return *req_; }
  const ::orvik::OrvikResp& response() const { return *resp_; }
  ::orvik::OrvikReq& request() { return *req_; }
  ::orvik::OrvikResp& response() { return *resp_; }
  const google::protobuf::Message& message() const;

  // An independent deep copy, for handing the message to another consumer.
  ProtoMessage clone() const;
  // "OrvikReq(OrvikReq { ... })" or "OrvikResp(OrvikResp { ... })".
  std::string debug_text() const;

 private:
  using Release = ReleaseMessage;
  // Declared first so that it is destroyed after the messages it holds.
  std::unique_ptr<google::protobuf::Arena> arena_;
  std::unique_ptr<::orvik::OrvikReq, Release> req_;
  std::unique_ptr<::orvik::OrvikResp, Release> resp_;
};

// Offered every decoded message of a device; returns true when it consumed the message.
class MessageHandler {
 public:
  virtual ~MessageHandler();
  virtual bool handle(const std::string& device_id, const ProtoMessage& msg) = 0;
  // Offered the message as its last consumer, which may keep it instead of copying it:
  // nobody looks at the message after this call.
  virtual bool handle_last(const std::string& device_id, ProtoMessage&& msg) { return handle(device_id, msg); }
};

// The parser's error; debug() is the form written to the log.
struct ProtoError {
  enum class Kind : std::uint8_t {
    UnknownProtoType = 0,
    UnsupportedHeaderVersion = 1,
    UnsupportedPayloadVersion = 2,
    InvalidSourceModule = 3,
    InvalidDestinationModule = 4,
    InvalidModule = 5,
    DecodingError = 6,
    JsonError = 7,
  };
  Kind kind = Kind::DecodingError;
  BuilderType builder_type = BuilderType::Orvik;
  std::uint8_t first = 0;   // header version, version, source or destination module
  std::uint8_t second = 0;  // destination module of InvalidModule
  std::string text;         // decoder or JSON error text

  static ProtoError make(Kind k, BuilderType t, std::uint8_t a = 0, std::uint8_t b = 0, std::string text = {}) {
    ProtoError e;
    e.kind = k;
    e.builder_type = t;
    e.first = a;
    e.second = b;
    e.text = std::move(text);
    return e;
  }
  static ProtoError unknown_proto_type(BuilderType t) { return make(Kind::UnknownProtoType, t); }
  static ProtoError unsupported_header_version(BuilderType t, std::uint8_t v) {
    return make(Kind::UnsupportedHeaderVersion, t, v);
  }
  static ProtoError invalid_destination_module(BuilderType t, std::uint8_t dst) {
    return make(Kind::InvalidDestinationModule, t, dst);
  }
  static ProtoError invalid_module(BuilderType t, std::uint8_t src, std::uint8_t dst) {
    return make(Kind::InvalidModule, t, src, dst);
  }
  static ProtoError decoding_error(std::string text) {
    return make(Kind::DecodingError, BuilderType::Orvik, 0, 0, std::move(text));
  }

  // "InvalidModule(Orvik, 1, 1)", "DecodingError(failed to decode ...)".
  std::string debug() const;
};

// Decodes a frame's payload by its module bytes: from the headset (source 1) a response,
// towards the headset (destination 1) a request; both 1, or neither, is an error.
Result<ProtoMessage, ProtoError> decode_proto_message(std::uint8_t src_module, std::uint8_t dst_module,
                                                      std::span<const std::uint8_t> payload);

}  // namespace orvik::proto

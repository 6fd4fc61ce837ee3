/*
 * Turns a frame's payload into an owned message, choosing request or response by the frame's
 * module bytes. Decoding builds the message on an arena that then moves into the ProtoMessage,
 * whereas clones live on the heap; the deleter's flag records which of the two applies. Failures
 * come back as ProtoError values, whose log text is formatted here too. Enum name lookups work on
 * descriptors alone and share no state with the rest.
 */
#include "proto/message_types.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "proto/debug_text.hpp"

namespace orvik::proto {

namespace gp = google::protobuf;

std::optional<std::string_view> enum_code_name(const gp::EnumDescriptor* e, int number) {
  const gp::EnumValueDescriptor* v = e->FindValueByNumber(number);
  if (!v) return std::nullopt;
  // Value identifiers are "<Enum>_<name in code>", the prefix keeping them unique in the package.
  std::string_view name = v->name();
  const std::string& prefix = e->name();
  // The size test demands at least one character after the underscore, and also keeps the index
  // into name in range.
  if (name.size() > prefix.size() + 1 && name.substr(0, prefix.size()) == prefix && name[prefix.size()] == '_')
    name.remove_prefix(prefix.size() + 1);
  return name;
}

std::optional<std::string_view> enum_protocol_name(const gp::EnumDescriptor* e, int number) {
  const gp::EnumValueDescriptor* v = e->FindValueByNumber(number);
  if (!v) return std::nullopt;
  const gp::EnumValueOptions& opts = v->options();
  // A listed value without the option yields nullopt, which callers can tell apart from a real
  // name.
  if (!opts.HasExtension(::orvik::proto_name)) return std::nullopt;
  return std::string_view(opts.GetExtension(::orvik::proto_name));
}


namespace {
constexpr std::string_view kTarget = "orvik_sdk::proto::enums";
}

// release() hands the message to a pointer whose deleter has heap set by default, so it is deleted
// normally.
ProtoMessage::ProtoMessage(std::unique_ptr<::orvik::OrvikReq> req) : req_(req.release()) {}
ProtoMessage::ProtoMessage(std::unique_ptr<::orvik::OrvikResp> resp) : resp_(resp.release()) {}
// The message must have been created on this very arena: the deleter is told not to delete it, and
// its memory goes when arena_ does.
ProtoMessage::ProtoMessage(std::unique_ptr<gp::Arena> arena, ::orvik::OrvikReq* req)
    : arena_(std::move(arena)), req_(req, Release{false}) {}
ProtoMessage::ProtoMessage(std::unique_ptr<gp::Arena> arena, ::orvik::OrvikResp* resp)
    : arena_(std::move(arena)), resp_(resp, Release{false}) {}

// Exactly one of the two pointers is set until the object is moved from. After that both are null,
// and this must not be called.
const google::protobuf::Message& ProtoMessage::message() const {
  if (req_) return *req_;
  return *resp_;
}

// Goes through the one-argument constructors, so the clone has no arena and does not depend on
// this message's lifetime.
ProtoMessage ProtoMessage::clone() const {
  if (req_) return ProtoMessage(copy(*req_));
  return ProtoMessage(copy(*resp_));
}

std::string ProtoMessage::debug_text() const {
  std::string out = req_ ? "OrvikReq(" : "OrvikResp(";
  append_debug_text(out, message());
  out += ')';
  return out;
}

MessageHandler::~MessageHandler() = default;

std::string ProtoError::debug() const {
  // There is no default label, so a compiler can warn when a new Kind lacks a case.
  switch (kind) {
    case Kind::UnknownProtoType: return fmt::format("UnknownProtoType({})", builder_type);
    case Kind::UnsupportedHeaderVersion: return fmt::format("UnsupportedHeaderVersion({}, {})", builder_type, first);
    case Kind::UnsupportedPayloadVersion: return fmt::format("UnsupportedPayloadVersion({}, {})", builder_type, first);
    case Kind::InvalidSourceModule: return fmt::format("InvalidSourceModule({}, {})", builder_type, first);
    case Kind::InvalidDestinationModule: return fmt::format("InvalidDestinationModule({}, {})", builder_type, first);
    case Kind::InvalidModule: return fmt::format("InvalidModule({}, {}, {})", builder_type, first, second);
    case Kind::DecodingError: return fmt::format("DecodingError({})", text);
    case Kind::JsonError: return fmt::format("JsonError({})", text);
  }
  return "ProtoError";
}

namespace {

constexpr std::size_t kDecodeArenaBlock = 4096;

template <typename M>
Result<ProtoMessage, ProtoError> decode_as(std::string_view type_name, std::span<const std::uint8_t> payload) {
  // One arena block holds a whole frame's message tree (an EEG frame's is about 2 KiB),
  // instead of a heap allocation per sub-message.
  gp::ArenaOptions options;
  // Equal start and maximum sizes keep blocks from growing. A message that needs more than 4096
  // bytes still decodes, as the arena adds blocks.
  options.start_block_size = kDecodeArenaBlock;
  options.max_block_size = kDecodeArenaBlock;
  auto arena = std::make_unique<gp::Arena>(options);
  // Owned by the arena and never deleted directly; on a decoding error it goes when arena leaves
  // scope.
  M* msg = gp::Arena::CreateMessage<M>(arena.get());
  auto r = decode_into(*msg, payload);
  if (!r.ok()) {
    std::string text = r.error().to_string();
    log::error(kTarget, "Decoding error for type {}: {}", type_name, text);
    return err(ProtoError::decoding_error(std::move(text)));
  }
  // Moving the unique_ptr leaves the arena itself where it is, so msg stays valid.
  return ProtoMessage(std::move(arena), msg);
}

}  // namespace

Result<ProtoMessage, ProtoError> decode_proto_message(std::uint8_t src_module, std::uint8_t dst_module,
                                                      std::span<const std::uint8_t> payload) {
  // Has to come first, or a frame with both modules 1 would pass as a response. Modules (1, 0)
  // give a response and (0, 1) a request, while (0, 0) reaches the last line and reports
  // destination 0.
  if (src_module == MODULE_MCU && dst_module == MODULE_MCU)
    return err(ProtoError::invalid_module(BuilderType::Orvik, src_module, dst_module));
  if (src_module == MODULE_MCU) return decode_as<::orvik::OrvikResp>("proto::orvik::OrvikResp", payload);
  if (dst_module == MODULE_MCU) return decode_as<::orvik::OrvikReq>("proto::orvik::OrvikReq", payload);
  return err(ProtoError::invalid_destination_module(BuilderType::Orvik, dst_module));
}

}  // namespace orvik::proto

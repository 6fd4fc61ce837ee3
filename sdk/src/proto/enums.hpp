// Protocol enums: each value's name in code (debug text, logs) and, for values that
// requests carry, its protocol name (JSON request log, the handler's summary line).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include "orvik.pb.h"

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

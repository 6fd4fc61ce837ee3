// Compact JSON form of protocol messages for the request log: members in declaration
// order under lowerCamelCase names, defaults left out, enum values by protocol name.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/result.hpp"

namespace orvik::proto {

// "msg_id" -> "msgId", "ecg1_aclq" -> "ecg1Aclq".
std::string json_name(std::string_view field_name);

// Fails with "Invalid variant {}" for an enum number that has no protocol name.
Result<std::string> message_to_json(const google::protobuf::Message& msg);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace orvik::proto

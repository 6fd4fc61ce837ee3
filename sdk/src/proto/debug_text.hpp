// Debug text of protocol messages for logs: "BatteryEvent { battery: 80 }", every field in
// declaration order, defaults included; enum values by their name in code.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace orvik::proto {

std::string debug_text(const google::protobuf::Message& msg);
void append_debug_text(std::string& out, const google::protobuf::Message& msg);

// Shortest text that reads back to the same float; whole numbers keep a ".0".
void append_float(std::string& out, float v);

}  // namespace orvik::proto

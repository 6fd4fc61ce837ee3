// Building request and response frames of the Orvik family, with the request log line.
// These live in namespace orvik::proto (not orvik::proto::orvik) so that the generated
// classes keep their plain spelling orvik::OrvikReq inside orvik::proto code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "orvik.pb.h"

namespace orvik::proto {

// A payload framed from the application (module 0) to the headset (module 1).
Result<std::vector<std::uint8_t>> frame_request_payload(std::span<const std::uint8_t> payload);

// The request's JSON form for the log; fails with "Invalid variant {}" for an enum
// number that has no protocol name.
Result<std::string> serialize_orvik_req_json(const ::orvik::OrvikReq& req);

// Logs the request as the request log does it: a short Debug line for a firmware data
// chunk, the Info line "app_to_mcu: {json}" for everything else.
void log_request(const ::orvik::OrvikReq& req);

// Logs, encodes and frames a request. Returns the msg_id the request already holds
// (no id is allocated here) with the frame.
Result<std::pair<std::uint32_t, std::vector<std::uint8_t>>> build_request_frame(::orvik::OrvikReq req);

// Encodes and frames a request without any log line.
Result<std::vector<std::uint8_t>> build_request_frame_silent(const ::orvik::OrvikReq& req);

// Encodes and frames a response from the headset (module 1) to the application (module 0).
Result<std::vector<std::uint8_t>> build_response_frame(const ::orvik::OrvikResp& resp);

}  // namespace orvik::proto

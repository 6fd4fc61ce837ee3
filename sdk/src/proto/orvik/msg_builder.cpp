/*
 * Turns Orvik protobuf messages into framed bytes and writes requests to the log. A logged request
 * passes through the log line, then encoding, then framing; the silent variant skips the first
 * step and shares the same framing helper. Responses are framed with the two module ids swapped.
 */
#include "proto/orvik/msg_builder.hpp"

#include "log/log.hpp"
#include "proto/codec.hpp"
#include "proto/json.hpp"
#include "proto/msg_builder.hpp"

namespace orvik::proto {

namespace {
constexpr std::string_view kCommandsTarget = "orvik_sdk::proto::orvik::msg_builder::commands";
}

Result<std::vector<std::uint8_t>> frame_request_payload(std::span<const std::uint8_t> payload) {
  return encode_frame(payload, MODULE_APP, MODULE_MCU);
}

Result<std::string> serialize_orvik_req_json(const ::orvik::OrvikReq& req) { return message_to_json(req); }

void log_request(const ::orvik::OrvikReq& req) {
  if (req.has_ota_req() && req.ota_req().has_ota_data()) {
    // A data chunk as JSON would put kilobytes of base64 into the log.
    if (log::enabled_for(log::Level::Debug, kCommandsTarget)) {
      const auto& ota = req.ota_req();
      const auto& data = ota.ota_data();
      log::debug(kCommandsTarget, "Dfu Request: msg_id={}, cmd={}, offset={}, len={}, finished={}", req.msg_id(),
                 static_cast<int>(ota.cmd()), data.offset(), data.data().size(), data.finished());
    }
    // Returns even when Debug is off, so a data chunk never falls through to the JSON line below.
    return;
  }
  if (!log::enabled_for(log::Level::Info, kCommandsTarget)) return;
  auto json = serialize_orvik_req_json(req);
  // A request that cannot be serialised still gets its line, with nothing after the colon.
  log::info(kCommandsTarget, "app_to_mcu: {}", json.ok() ? json.value() : std::string());
}

Result<std::pair<std::uint32_t, std::vector<std::uint8_t>>> build_request_frame(::orvik::OrvikReq req) {
  MSG_BUILDER();
  log_request(req);
  auto frame = frame_request_payload(encode(req));
  // The request is logged by now, so a logged request may still fail to become a frame.
  if (!frame.ok()) return err(std::move(frame).error());
  return std::make_pair(req.msg_id(), std::move(frame).value());
}

Result<std::vector<std::uint8_t>> build_request_frame_silent(const ::orvik::OrvikReq& req) {
  return frame_request_payload(encode(req));
}

Result<std::vector<std::uint8_t>> build_response_frame(const ::orvik::OrvikResp& resp) {
  return encode_frame(encode(resp), MODULE_MCU, MODULE_APP);
}

}  // namespace orvik::proto

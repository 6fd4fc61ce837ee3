// Device management: the per-device state registry, the send path over the device's
// transport, and request-response over process-wide message ids.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "model/broadcast_handler.hpp"
#include "model/packet_loss.hpp"
#include "model/request_response_handler.hpp"
#include "model/transport.hpp"
#include "orvik.pb.h"
#include "runtime/spawn.hpp"

namespace orvik::model {

inline constexpr std::uint32_t DEFAULT_TIMEOUT_MS = 2000;

// ---- device state ----------------------------------------------------------------------------

struct ListenerSlot {
  std::mutex mu;
  std::optional<runtime::TaskHandle> handle;
  // Set by remove_device: a listener spawned after that is aborted at once.
  bool removed = false;
};

struct NameCell {
  mutable std::shared_mutex mu;
  std::optional<std::string> name;
};

struct OtaResponseCell {
  std::mutex mu;
  std::optional<::orvik::OtaResp> response;
};

// Every member is shared on its own, so a caller may keep one after releasing the state.
struct DeviceState {
  std::shared_ptr<proto::RequestResponseHandler> response_router;
  std::shared_ptr<ListenerSlot> listener_task;
  std::shared_ptr<PacketLossCounter> eeg_loss;
  std::shared_ptr<PacketLossCounter> imu_loss;
  std::shared_ptr<PacketLossCounter> ppg_loss;
  std::shared_ptr<NameCell> device_name;
  std::shared_ptr<OtaResponseCell> ota_response;
};

std::shared_ptr<DeviceState> get_or_create_device_state(const std::string& device_id);
// Never creates.
std::shared_ptr<DeviceState> find_device_state(const std::string& device_id);
std::shared_ptr<proto::RequestResponseHandler> find_response_router(const std::string& device_id);

std::shared_ptr<PacketLossCounter> eeg_loss_counter(const std::string& device_id);
std::shared_ptr<PacketLossCounter> imu_loss_counter(const std::string& device_id);
std::shared_ptr<PacketLossCounter> ppg_loss_counter(const std::string& device_id);

std::optional<std::string> stored_device_name(const std::string& device_id);
// An empty name is dropped; otherwise creates the device if needed and replaces the name.
void store_device_name(const std::string& device_id, std::string name);
std::string short_name_for_device(const std::string& device_id);
// Replaces the last OTA response of a registered device; an unknown id stores nothing.
void store_ota_response(const std::string& device_id, const ::orvik::OtaResp& response);
void clear_ota_response(const std::string& device_id);

// Removes the state and the parser and aborts the message listener.
void remove_device(const std::string& device_id);

// The message listener of a device; runs until its channel closes or it is aborted.
asio::awaitable<void> run_message_listener(std::string device_id,
                                           runtime::BroadcastReceiver<proto::DeviceMessage> rx);

// ---- send path and request-response ----------------------------------------------------------

// The next id of MSG_ID_COUNTER (first value 1, wrapping after 2^32 - 1).
std::uint32_t next_msg_id();

// The frame through the device's transport (model/transport.hpp).
asio::awaitable<Result<void>> send_to_device(const std::string& device_id, std::vector<std::uint8_t> frame);

void register_pending_request(proto::PendingRequests& pending, const std::string& device_id, std::uint32_t msg_id,
                              runtime::OneShotSender<proto::Response> sender);
void remove_pending_request(proto::PendingRequests& pending, const std::string& device_id, std::uint32_t msg_id);

// Never fails: every failure ends in nothing (null), with its log line.
asio::awaitable<proto::Response> send_and_wait(std::string device_id, ::orvik::OrvikReq req,
                                                                  std::uint32_t timeout_ms);

// The serial number of the answer's device_info, or nothing.
asio::awaitable<std::optional<std::string>> request_device_info(std::string device_id);
asio::awaitable<proto::Response> request_time_sync(std::string device_id);

// Milliseconds since the Unix epoch by the wall clock, 0 before the epoch.
std::uint64_t wall_clock_ms();

}  // namespace orvik::model

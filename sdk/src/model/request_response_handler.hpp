// The response matcher: hands each response to the send_and_wait that waits for its
// msg_id, keyed "{device}_{msg_id}" in the device's pending map. It never consumes a
// message, so every response also reaches the broadcast handler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvik.pb.h"
#include "proto/message_types.hpp"
#include "runtime/oneshot.hpp"

namespace orvik::proto {

// A response handed to its waiter; null stands for "no response".
using Response = std::unique_ptr<::orvik::OrvikResp>;

// "{device_id}_{msg_id}".
std::string pending_key(const std::string& device_id, std::uint32_t msg_id);

// The waiters of one device, by key. No size limit.
struct PendingRequests {
  std::mutex mu;
  std::unordered_map<std::string, runtime::OneShotSender<Response>> waiters;

  std::size_t size();
  std::vector<std::string> keys();
};

class RequestResponseHandler final : public MessageHandler {
 public:
  RequestResponseHandler() : pending_(std::make_shared<PendingRequests>()) {}
  // handle_response_message; returns false in every case.
  bool handle(const std::string& device_id, const ProtoMessage& msg) override;
  const std::shared_ptr<PendingRequests>& pending() const { return pending_; }

 private:
  std::shared_ptr<PendingRequests> pending_;
};

}  // namespace orvik::proto

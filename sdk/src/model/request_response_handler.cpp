/*
 * Pairs an incoming response with the sender registered under its device and message id, and
 * passes a copy through that sender. The lookup and the removal happen in one critical section on
 * the map's mutex, while logging and sending come after it. Code that adds a waiter must build its
 * key with the same function that the lookup uses, or the two never meet.
 */
#include "model/request_response_handler.hpp"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.hpp"

namespace orvik::proto {

namespace {
constexpr std::string_view kTarget = "orvik_sdk::proto::request_response_handler";
}

std::string pending_key(const std::string& device_id, std::uint32_t msg_id) {
  return fmt::format("{}_{}", device_id, msg_id);
}

std::size_t PendingRequests::size() {
  std::lock_guard lock(mu);
  return waiters.size();
}

std::vector<std::string> PendingRequests::keys() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  out.reserve(waiters.size());
  for (const auto& [k, _] : waiters) out.push_back(k);
  return out;
}

bool RequestResponseHandler::handle(const std::string& device_id, const ProtoMessage& msg) {
  if (msg.is_request()) return false;
  const auto& resp = msg.response();
  std::optional<runtime::OneShotSender<Response>> waiter;
  std::vector<std::string> waiting;
  // Read once, before the lock, so that the early return, the collecting of keys and the log line
  // all follow the same answer.
  const bool debug = log::enabled_for(log::Level::Debug, kTarget);
  {
    std::lock_guard lock(pending_->mu);
    // Streams arrive with nobody waiting: no key is built for them.
    if (pending_->waiters.empty() && !debug) return false;
    auto it = pending_->waiters.find(pending_key(device_id, resp.msg_id()));
    if (it != pending_->waiters.end()) {
      // The sender is moved out before its entry is erased, since erasing destroys what the entry
      // holds. With the entry gone, a second response with the same id finds no waiter.
      waiter.emplace(std::move(it->second));
      pending_->waiters.erase(it);
    } else if (debug) {
      waiting.reserve(pending_->waiters.size());
      for (const auto& [k, _] : pending_->waiters) waiting.push_back(k);
    }
  }
  // Logged after the pending mutex is released: a log record may take the interpreter lock.
  if (!waiter) {
    if (debug)
      log::debug(kTarget, "⚠ RR: received response msg_id={} but no waiter found. Waiting keys: {}, device_id={}",
                 resp.msg_id(), waiting, device_id);
    return false;
  }
  log::debug(kTarget, "✓ RR: matched response msg_id={} for device={}", resp.msg_id(), device_id);
  waiter->send(std::make_unique<::orvik::OrvikResp>(resp));  // a copy; dropped if the waiter has gone
  return false;
}

}  // namespace orvik::proto

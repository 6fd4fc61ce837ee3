#include "model/device.hpp"

#include <asio/this_coro.hpp>

#include <unordered_map>

#include "log/log.hpp"
#include "model/msg_handler.hpp"
#include "model/unicode.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvik/msg_builder.hpp"

namespace orvik::model {

namespace {

constexpr std::string_view kTarget = "orvik_sdk::model::device";

struct DeviceRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<DeviceState>> states;
};

DeviceRegistry& DEVICE_STATES() {
  static auto* registry = new DeviceRegistry();  // never destroyed: threads may use it during exit
  return *registry;
}

std::atomic<std::uint32_t>& MSG_ID_COUNTER() {
  static std::atomic<std::uint32_t> counter{1};
  return counter;
}

// The message handler takes every message of the device here, one at a time.
void deliver_to_message_handler(std::string device_id, proto::ProtoMessage msg) {
  proto::handle_device_message(std::move(device_id), std::move(msg));
}

// Everything of a new device that can be built without the registry lock; building the
// parser writes a Debug line, and no log record may be written under a registry lock.
struct NewDevice {
  std::shared_ptr<DeviceState> state;
  std::shared_ptr<proto::MsgParser> parser;
  std::optional<runtime::BroadcastReceiver<proto::DeviceMessage>> rx;
};

NewDevice build_device(const std::string& device_id) {
  NewDevice d;
  auto router = std::make_shared<proto::RequestResponseHandler>();
  auto [tx, rx] = runtime::broadcast<proto::DeviceMessage>(proto::BROADCAST_CAPACITY);
  std::vector<std::shared_ptr<proto::MessageHandler>> handlers;
  handlers.push_back(router);
  handlers.push_back(std::make_shared<proto::BroadcastHandler>(std::move(tx)));

  d.state = std::make_shared<DeviceState>();
  d.state->response_router = router;
  d.state->listener_task = std::make_shared<ListenerSlot>();
  d.state->eeg_loss = std::make_shared<PacketLossCounter>(EEG_SEQ_STEP);
  d.state->imu_loss = std::make_shared<PacketLossCounter>(IMU_SEQ_STEP);
  d.state->ppg_loss = std::make_shared<PacketLossCounter>(PPG_SEQ_STEP);
  d.state->device_name = std::make_shared<NameCell>();
  d.state->ota_response = std::make_shared<OtaResponseCell>();
  d.parser = std::make_shared<proto::MsgParser>(device_id, std::move(handlers));
  d.rx.emplace(std::move(rx));
  return d;
}

void start_message_listener(const std::string& device_id, ListenerSlot& slot,
                            runtime::BroadcastReceiver<proto::DeviceMessage> rx) {
  auto handle = runtime::spawn(run_message_listener(device_id, std::move(rx)));
  {
    std::lock_guard lock(slot.mu);
    if (!slot.removed) {
      slot.handle = std::move(handle);
      return;
    }
  }
  // remove_device ran between publishing the state and this spawn; it found no handle to abort.
  handle.abort();
}

}  // namespace

// ---- device state ----------------------------------------------------------------------------

std::shared_ptr<DeviceState> find_device_state(const std::string& device_id) {
  auto& reg = DEVICE_STATES();
  log::RegistryReadLock lock(reg.mu);
  auto it = reg.states.find(device_id);
  return it == reg.states.end() ? nullptr : it->second;
}

std::shared_ptr<DeviceState> get_or_create_device_state(const std::string& device_id) {
  if (auto found = find_device_state(device_id)) return found;

  NewDevice d = build_device(device_id);
  auto& reg = DEVICE_STATES();
  {
    log::RegistryWriteLock lock(reg.mu);
    auto it = reg.states.find(device_id);
    if (it != reg.states.end()) return it->second;  // another thread won; ours is dropped unused
    // Published before the registry lock is released: whoever finds the state finds its parser.
    proto::msg_parsers().insert(device_id, d.parser);
    reg.states[device_id] = d.state;
  }
  // Spawned only after the registry lock is released: on a runtime thread the listener starts
  // at once on this thread and logs, and a Python thread holding the GIL may be waiting for the
  // registry. Only the creator that won gets here, so each state has one listener.
  start_message_listener(device_id, *d.state->listener_task, std::move(*d.rx));
  log::info(kTarget, "Created new device state and parser for: {}", device_id);
  return d.state;
}

std::shared_ptr<proto::RequestResponseHandler> find_response_router(const std::string& device_id) {
  auto st = find_device_state(device_id);
  return st ? st->response_router : nullptr;
}

std::shared_ptr<PacketLossCounter> eeg_loss_counter(const std::string& device_id) {
  return get_or_create_device_state(device_id)->eeg_loss;
}
std::shared_ptr<PacketLossCounter> imu_loss_counter(const std::string& device_id) {
  return get_or_create_device_state(device_id)->imu_loss;
}
std::shared_ptr<PacketLossCounter> ppg_loss_counter(const std::string& device_id) {
  return get_or_create_device_state(device_id)->ppg_loss;
}

std::optional<std::string> stored_device_name(const std::string& device_id) {
  auto st = find_device_state(device_id);
  if (!st) return std::nullopt;
  std::shared_lock lock(st->device_name->mu);
  return st->device_name->name;
}

void store_device_name(const std::string& device_id, std::string name) {
  if (name.empty()) return;
  auto st = get_or_create_device_state(device_id);
  std::unique_lock lock(st->device_name->mu);
  st->device_name->name = std::move(name);
}

std::string short_name_for_device(const std::string& device_id) {
  if (auto name = stored_device_name(device_id)) {
    const std::string upper = to_upper_full(*name);
    for (std::string_view prefix : {std::string_view("LE-OV1B-"), std::string_view("OV1B-"), std::string_view("OV-")}) {
      if (upper.starts_with(prefix)) {
        // Cut by bytes of the stored name; a cut inside a character moves on to the next one.
        const std::size_t from = next_char_boundary(*name, std::min(prefix.size(), name->size()));
        return to_upper_full(std::string_view(*name).substr(from));
      }
    }
    if (upper == "OV") return "OV";
    return *name;
  }
  if (device_id.size() > 4) {
    const std::size_t from = next_char_boundary(device_id, device_id.size() - 5);
    return to_upper_full(std::string_view(device_id).substr(from));
  }
  return to_upper_full(device_id);
}

void store_ota_response(const std::string& device_id, const ::orvik::OtaResp& response) {
  auto& reg = DEVICE_STATES();
  log::RegistryReadLock lock(reg.mu);
  auto it = reg.states.find(device_id);
  if (it == reg.states.end()) return;
  std::lock_guard ota_lock(it->second->ota_response->mu);
  it->second->ota_response->response = response;
}

void clear_ota_response(const std::string& device_id) {
  auto& reg = DEVICE_STATES();
  log::RegistryReadLock lock(reg.mu);
  auto it = reg.states.find(device_id);
  if (it == reg.states.end()) return;
  std::lock_guard ota_lock(it->second->ota_response->mu);
  it->second->ota_response->response.reset();
}

void remove_device(const std::string& device_id) {
  log::info(kTarget, "Removing device: {}", device_id);
  std::shared_ptr<DeviceState> removed;
  std::shared_ptr<proto::MsgParser> removed_parser;
  {
    auto& reg = DEVICE_STATES();
    log::RegistryWriteLock lock(reg.mu);
    auto it = reg.states.find(device_id);
    if (it != reg.states.end()) {
      removed = std::move(it->second);
      reg.states.erase(it);
    }
    // Taken out under the same lock as the state: a creation racing this removal must not
    // see its fresh parser removed afterwards (a state without a parser would never parse).
    removed_parser = proto::msg_parsers().take(device_id);
  }
  removed_parser.reset();
  if (removed) {
    std::optional<runtime::TaskHandle> handle;
    {
      std::lock_guard lock(removed->listener_task->mu);
      removed->listener_task->removed = true;
      handle = std::move(removed->listener_task->handle);
      removed->listener_task->handle.reset();
    }
    if (handle) {
      handle->abort();
      log::debug(kTarget, "Aborted message listener for device: {}", device_id);
    }
  }
  log::info(kTarget, "Device removed (state + parser): {}", device_id);
}

asio::awaitable<void> run_message_listener(std::string device_id,
                                           runtime::BroadcastReceiver<proto::DeviceMessage> rx) {
  log::debug(kTarget, "Message listener started for device: {}", device_id);
  for (;;) {
    auto item = co_await rx.receive();
    switch (item.status) {
      case runtime::RecvStatus::Value:
        deliver_to_message_handler(std::move(item.value->device_id), std::move(item.value->message));
        break;
      case runtime::RecvStatus::Lagged:
        break;  // the overwritten messages are lost; go on with the oldest one still held
      case runtime::RecvStatus::Closed:
        log::debug(kTarget, "Message channel closed for device {} (device removed)", device_id);
        log::debug(kTarget, "Message stream ended for device: {}", device_id);
        co_return;
      case runtime::RecvStatus::Cancelled:
      case runtime::RecvStatus::TimedOut:
        co_return;  // aborted by remove_device
    }
  }
}

// ---- send path and request-response ----------------------------------------------------------

std::uint32_t next_msg_id() { return MSG_ID_COUNTER().fetch_add(1, std::memory_order_relaxed); }

asio::awaitable<Result<void>> send_to_device(const std::string& device_id, std::vector<std::uint8_t> frame) {
  auto transport = transport_for(device_id);
  if (!transport) co_return err(no_transport_error(device_id));
  co_return co_await transport->send(device_id, std::move(frame));
}

void register_pending_request(proto::PendingRequests& pending, const std::string& device_id, std::uint32_t msg_id,
                              runtime::OneShotSender<proto::Response> sender) {
  std::optional<runtime::OneShotSender<proto::Response>> replaced;
  std::lock_guard lock(pending.mu);
  auto [it, inserted] = pending.waiters.try_emplace(proto::pending_key(device_id, msg_id), std::move(sender));
  if (!inserted) {
    replaced.emplace(std::move(it->second));  // closes the old waiter's channel
    it->second = std::move(sender);
  }
}

void remove_pending_request(proto::PendingRequests& pending, const std::string& device_id, std::uint32_t msg_id) {
  std::lock_guard lock(pending.mu);
  pending.waiters.erase(proto::pending_key(device_id, msg_id));
}

asio::awaitable<proto::Response> send_and_wait(std::string device_id, ::orvik::OrvikReq req,
                                                                  std::uint32_t timeout_ms) {
  get_or_create_device_state(device_id);
  req.set_msg_id(next_msg_id());
  auto built = proto::build_request_frame(std::move(req));
  if (!built.ok()) {
    log::error(kTarget, "Failed to send command: {}", built.error());
    co_return nullptr;
  }
  auto [msg_id, frame] = std::move(built).value();

  auto router = find_response_router(device_id);
  if (!router) co_return nullptr;  // removed again meanwhile
  auto pending = router->pending();

  auto [tx, rx] = runtime::oneshot<proto::Response>();
  // Registered before the first byte leaves: the answer may arrive before the send returns.
  register_pending_request(*pending, device_id, msg_id, std::move(tx));

  auto sent = co_await send_to_device(device_id, std::move(frame));
  if (!sent.ok()) {
    log::error(kTarget, "Failed to send command: {}", sent.error());
    remove_pending_request(*pending, device_id, msg_id);
    co_return nullptr;
  }

  auto got = co_await rx.receive(std::chrono::milliseconds(timeout_ms));
  switch (got.status) {
    case runtime::RecvStatus::Value:
      co_return std::move(*got.value);
    case runtime::RecvStatus::TimedOut:
      log::warn(kTarget, "⏰ send_and_wait timeout: device_id={}, msg_id={}, timeout={}ms", device_id, msg_id,
                timeout_ms);
      break;
    case runtime::RecvStatus::Closed:
      log::error(kTarget, "⚠️ send_and_wait oneshot receiver error (channel closed): device_id={}, msg_id={}, error={}",
                 device_id, msg_id, runtime::recv_status_text(got.status));
      break;
    default:
      break;  // cancelled: the entry goes at once rather than waiting for a late answer
  }
  remove_pending_request(*pending, device_id, msg_id);
  co_return nullptr;
}

asio::awaitable<std::optional<std::string>> request_device_info(std::string device_id) {
  ::orvik::OrvikReq req;
  req.set_get_device_info(true);
  auto resp = co_await send_and_wait(std::move(device_id), std::move(req), DEFAULT_TIMEOUT_MS);
  if (!resp || !resp->has_device_info()) co_return std::nullopt;
  co_return resp->device_info().serial_number();
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

asio::awaitable<proto::Response> request_time_sync(std::string device_id) {
  ::orvik::OrvikReq req;
  req.set_sync_timestamp_ms(wall_clock_ms());
  co_return co_await send_and_wait(std::move(device_id), std::move(req), DEFAULT_TIMEOUT_MS);
}

}  // namespace orvik::model

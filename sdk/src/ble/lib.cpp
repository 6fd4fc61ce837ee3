/*
 * Joins the BLE core to device management in both directions. Incoming data runs from the core's
 * callback through on_received_data to the device's parser, while outgoing frames pass through
 * CentralTransport to the current central. connect_peripheral wraps attempt with the state
 * callbacks, and attempt does the connecting and waiting. initialize_central_adapter comes first,
 * since it sets up both directions.
 */
#include "ble/lib.hpp"

#include <chrono>
#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kx-ble-core/src/adapter.hpp"
#include "kx-ble-core/src/callbacks.hpp"
#include "kx-ble-core/src/connect.hpp"
#include "kx-ble-core/src/state.hpp"
#include "kx-ble-core/src/write.hpp"
#include "log/log.hpp"
#include "model/device.hpp"
#include "model/feed_device_data.hpp"
#include "model/transport.hpp"

namespace orvik::ble {

namespace {

constexpr std::string_view kTarget = "orvik_sdk::ble::lib";
// 30 polls of 100 ms make the 3 seconds that the timeout warning names, so change these values and
// that text together.
constexpr int kWriteCharacteristicAttempts = 30;
constexpr std::chrono::milliseconds kWriteCharacteristicPoll{100};
constexpr std::chrono::milliseconds kWriteCharacteristicSettle{300};

// Suspends only the calling coroutine; the executor's thread stays free for other work.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<void>> attempt(std::shared_ptr<kx_ble_core::adapter::Central> central,
                                      kx_ble_core::platform::Uuid id) {
  namespace platform = kx_ble_core::platform;
  auto found = co_await central->adapter().peripheral(id);
  if (!found.ok()) co_return err(found.error());
  std::shared_ptr<platform::Peripheral> peripheral = found.value();
  std::string local_name;
  // The name is optional: failed or empty properties leave local_name empty and the connect goes
  // on.
  if (auto props = co_await peripheral->properties(); props.ok() && props.value() && props.value()->local_name)
    local_name = *props.value()->local_name;

  if (auto r = co_await kx_ble_core::connect::connect_ble(central, id); !r.ok()) co_return err(r.error());

  // The level check avoids building the debug text when nothing would be logged.
  if (log::enabled(log::Level::Info))
    log::info(kTarget, "Waiting for write characteristic to become ready for peripheral: {}...", peripheral->debug_text());
  bool ready = false;
  for (int i = 0; i < kWriteCharacteristicAttempts; ++i) {
    // The characteristics are fetched anew in each round, so one that appears during the wait is
    // found.
    if (kx_ble_core::connect::find_write_characteristic(peripheral->characteristics(),
                                                        kx_ble_core::connect::service_list())) {
      ready = true;
      break;
    }
    co_await sleep_for(kWriteCharacteristicPoll);
  }
  if (ready) {
    log::info(kTarget, "✓ Write characteristic discovered and ready for use");
    co_await sleep_for(kWriteCharacteristicSettle);
  } else {
    // A timeout is not a failure: attempt still returns success, and connect_peripheral then
    // reports Connected.
    log::warn(kTarget, "⚠ Write characteristic not found after 3 seconds timeout");
  }

  // Stored only after a successful connect, and under the UUID text, not the string the caller
  // passed. An empty name leaves the store untouched.
  if (!local_name.empty()) model::store_device_name(platform::uuid_text(id), std::move(local_name));
  co_return Result<void>{};
}

// Frames go out without response through whichever central CENTRAL_ADAPTER holds at send time.
class CentralTransport final : public model::Transport {
 public:
  asio::awaitable<Result<void>> send(const std::string& device_id, std::vector<std::uint8_t> frame) override {
    auto central = kx_ble_core::adapter::get_central();
    if (!central || !*central) co_return err(model::no_transport_error(device_id));
    // An ok result says that a central was present and the write call finished, not that the
    // headset received the frame.
    co_await (*central)->write_value(device_id, std::move(frame));
    co_return Result<void>{};
  }
  std::size_t mtu() const override { return kx_ble_core::connect::get_mtu(); }
};

}  // namespace

void install_central_transport() {
  static std::once_flag once;
  // Later calls do nothing, and a concurrent first call waits until the transport is set.
  std::call_once(once, [] { model::set_central_transport(std::make_shared<CentralTransport>()); });
}

asio::awaitable<Result<void>> initialize_central_adapter() {
  // Installed before the core starts, so it stays in place even when the initialisation below
  // fails.
  install_central_transport();
  if (auto r = co_await kx_ble_core::adapter::init_central_adapter(); !r.ok()) co_return err(r.error());
  // Reached only after a successful initialisation; on failure the received-data callback is left
  // as it was.
  kx_ble_core::callbacks::RECEIVED_DATA_CALLBACK().store(&on_received_data);
  log::debug(kTarget, "Auto-configured received data callback for device parsing");
  co_return Result<void>{};
}

void on_received_data(const std::string& peripheral_id, std::vector<std::uint8_t> data) {
  proto::feed_device_data(peripheral_id, std::move(data));
}

// Takes the id by value because a coroutine outlives the caller's full expression, and a reference
// could dangle across a suspension.
asio::awaitable<Result<void>> connect_peripheral(std::string device_id) {
  auto central = kx_ble_core::adapter::get_platform_central();
  if (!central) {
    log::error(kTarget, "No central adapter available.");
    co_return err("No central adapter available.");
  }
  // The central and the id are checked before any callback runs, so these two failures report no
  // state change.
  auto id = kx_ble_core::c_utils::parse_peripheral_id(device_id);
  if (!id.ok()) {
    log::error(kTarget, "{}", id.error());
    co_return err(id.error());
  }
  const std::string id_text = kx_ble_core::platform::uuid_text(id.value());
  if (log::enabled(log::Level::Info)) log::info(kTarget, "connect_ble, peripheral_id: {}", id_text);
  // From here both return paths report a closing state, Connected or Disconnected, under the same
  // id_text. Listeners see the parsed UUID's text, which may differ from device_id.
  kx_ble_core::callbacks::run_connection_state_callback(id_text, kx_ble_core::types::ConnectionState::Connecting);

  auto r = co_await attempt(central, id.value());
  if (!r.ok()) {
    log::error(kTarget, "Failed to connect to peripheral: {}", r.error());
    kx_ble_core::callbacks::run_connection_state_callback(id_text, kx_ble_core::types::ConnectionState::Disconnected);
    co_return err(r.error());
  }
  log::info(kTarget, "Successfully connected to peripheral: {}", device_id);
  kx_ble_core::callbacks::run_connection_state_callback(id_text, kx_ble_core::types::ConnectionState::Connected);
  co_return Result<void>{};
}

asio::awaitable<void> write_value(std::string device_id, std::vector<std::uint8_t> data, bool without_response) {
  co_await kx_ble_core::write::write_value(std::move(device_id), std::move(data), without_response);
}

}  // namespace orvik::ble

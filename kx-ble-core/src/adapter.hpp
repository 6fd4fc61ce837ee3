// The central adapter: initialisation over the platform layer, the handle kept in
// CENTRAL_ADAPTER, and the listener that turns central events into callbacks.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "kx-ble-core/src/platform/platform.hpp"
#include "kx-ble-core/src/state.hpp"

namespace kx_ble_core::adapter {

// The handle of an initialised central: the platform's manager and its first adapter.
class Central final : public CentralAdapter {
 public:
  Central(std::shared_ptr<platform::Manager> manager, std::shared_ptr<platform::Adapter> adapter)
      : manager_(std::move(manager)), adapter_(std::move(adapter)) {}
  platform::Adapter& adapter() const { return *adapter_; }
  // The send path's frames go out without response.
  asio::awaitable<void> write_value(const std::string& peripheral_id, std::vector<std::uint8_t> frame) override;

 private:
  std::shared_ptr<platform::Manager> manager_;
  std::shared_ptr<platform::Adapter> adapter_;
};

// The central held in CENTRAL_ADAPTER when it is one of ours, else nothing.
std::shared_ptr<Central> get_platform_central();

// Creates a manager, keeps its first adapter as the central and starts its listener.
asio::awaitable<orvik::Result<void>> init_central_adapter();

using EventStreamResult = orvik::Result<std::shared_ptr<platform::Stream<platform::CentralEvent>>>;
// Handles the events of `stream` (opened by the initialisation) one at a time until it ends.
asio::awaitable<void> central_event_listener(std::shared_ptr<Central> central, EventStreamResult stream);

}  // namespace kx_ble_core::adapter

#include "kx-ble-core/src/state.hpp"

#include <mutex>
#include <shared_mutex>

#include "log/log.hpp"

namespace kx_ble_core {

std::atomic<bool>& SCANNING() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {
struct MtuCell {
  std::shared_mutex mu;
  std::size_t value = DEFAULT_MTU;
};
MtuCell& BLE_MTU() {
  static auto* cell = new MtuCell();  // never destroyed: threads may use it during exit
  return *cell;
}
struct AdapterCell {
  std::shared_mutex mu;
  std::optional<adapter::CentralHandle> handle;
};
AdapterCell& CENTRAL_ADAPTER() {
  static auto* cell = new AdapterCell();  // never destroyed: threads may use it during exit
  return *cell;
}
}  // namespace

namespace scan {
bool scan_flag_load() { return SCANNING().load(std::memory_order_acquire); }
void scan_flag_store(bool value) { SCANNING().store(value, std::memory_order_release); }
}  // namespace scan

namespace connect {
std::size_t get_mtu() {
  std::shared_lock lock(BLE_MTU().mu);
  return BLE_MTU().value;
}
void set_mtu(std::size_t mtu) {
  constexpr std::string_view kTarget = "kx_ble_core::connect";
  if (mtu > MAX_MTU) {
    orvik::log::warn(kTarget, "MTU value too large, ignoring.");
    return;
  }
  if (mtu < MIN_MTU) {
    orvik::log::warn(kTarget, "MTU value too small, ignoring.");
    return;
  }
  std::unique_lock lock(BLE_MTU().mu);
  BLE_MTU().value = mtu;
}
}  // namespace connect

namespace adapter {
std::optional<CentralHandle> get_central() {
  std::shared_lock lock(CENTRAL_ADAPTER().mu);
  return CENTRAL_ADAPTER().handle;
}
void set_central(CentralHandle handle) {
  std::optional<CentralHandle> old;
  {
    std::unique_lock lock(CENTRAL_ADAPTER().mu);
    old = std::exchange(CENTRAL_ADAPTER().handle, std::move(handle));
  }
}
}  // namespace adapter

}  // namespace kx_ble_core

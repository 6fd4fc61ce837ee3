/*
 * Holds state shared across the process behind small accessors: an atomic scanning flag, and an
 * adapter handle under a reader-writer lock. The MTU lives in the shared link module, and the
 * functions here only forward to it.
 */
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
// The acquire load pairs with the release store below, so a thread that sees the new flag also
// sees what was written before it.
bool scan_flag_load() { return SCANNING().load(std::memory_order_acquire); }
void scan_flag_store(bool value) { SCANNING().store(value, std::memory_order_release); }
}  // namespace scan

namespace connect {
std::size_t get_mtu() { return orvik::link::mtu(); }
void set_mtu(std::size_t mtu) {
  constexpr std::string_view kTarget = "kx_ble_core::connect";
  // A rejected value such as 600 is only logged; callers get no error.
  switch (orvik::link::store_mtu(mtu)) {
    case orvik::link::MtuStore::TooLarge:
      orvik::log::warn(kTarget, "MTU value too large, ignoring.");
      break;
    case orvik::link::MtuStore::TooSmall:
      orvik::log::warn(kTarget, "MTU value too small, ignoring.");
      break;
    case orvik::link::MtuStore::Stored:
      break;
  }
}
}  // namespace connect

namespace adapter {
std::optional<CentralHandle> get_central() {
  std::shared_lock lock(CENTRAL_ADAPTER().mu);
  return CENTRAL_ADAPTER().handle;
}
void set_central(CentralHandle handle) {
  // Declared outside the locked block so that the replaced handle is released after unlocking; if
  // it was the last one, the adapter's destructor runs without the lock.
  std::optional<CentralHandle> old;
  {
    std::unique_lock lock(CENTRAL_ADAPTER().mu);
    old = std::exchange(CENTRAL_ADAPTER().handle, std::move(handle));
  }
}
}  // namespace adapter

}  // namespace kx_ble_core

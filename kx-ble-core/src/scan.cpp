#include "kx-ble-core/src/scan.hpp"

#include "kx-ble-core/src/adapter.hpp"
#include "kx-ble-core/src/callbacks.hpp"
#include "kx-ble-core/src/state.hpp"
#include "log/log.hpp"

namespace kx_ble_core::scan {

namespace {
constexpr std::string_view kTarget = "kx_ble_core::scan";
}

asio::awaitable<orvik::Result<void>> start_scan_with_uuids(std::vector<platform::Uuid> service_uuids) {
  if (orvik::log::enabled(orvik::log::Level::Info))
    orvik::log::info(kTarget, "start_scan_with_uuids: {}", platform::uuid_list_text(service_uuids));
  if (scan_flag_load()) co_return orvik::err("Scan already running.");
  auto central = adapter::get_platform_central();
  if (!central) co_return orvik::err("No central adapter available.");
  // Two starts racing past the first test: only one may win the flag.
  bool expected = false;
  if (!SCANNING().compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    co_return orvik::err("Scan already running.");
  // A refused start leaves the flag set: only stop_scan clears it.
  // A named filter: g++ 12 destroys a braced temporary argument of a coroutine call twice.
  platform::ScanFilter filter;
  filter.services = std::move(service_uuids);
  auto started = co_await central->adapter().start_scan(std::move(filter));
  if (!started.ok()) co_return orvik::err(started.error());
  co_return orvik::Result<void>{};
}

asio::awaitable<void> stop_scan() {
  if (orvik::log::enabled(orvik::log::Level::Info)) orvik::log::info(kTarget, "stop_scan");
  callbacks::MANUFACTURER_DATA_CALLBACK().clear();
  callbacks::DEVICE_DISCOVERED_CALLBACK().clear();
  if (scan_flag_load()) {
    if (auto central = adapter::get_platform_central()) (void)co_await central->adapter().stop_scan();
    scan_flag_store(false);
  }
}

}  // namespace kx_ble_core::scan

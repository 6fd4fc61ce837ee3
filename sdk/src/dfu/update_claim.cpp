#include "dfu/update_claim.hpp"

#include <mutex>
#include <unordered_set>

#include "log/lock_check.hpp"

namespace orvik::dfu {

namespace {

// The devices being updated. The mutex is held only to look up, insert and erase: nothing
// under it logs or reaches Python, so a claim may be taken on a Python thread holding the
// interpreter lock and released on any runtime worker.
struct RunningUpdates {
  std::mutex mu;
  std::unordered_set<std::string> devices;
};
using RunningUpdatesLock = log::RegistryLock<std::lock_guard<std::mutex>>;

RunningUpdates& RUNNING_UPDATES() {
  static auto* registry = new RunningUpdates();  // never destroyed: a run may end during exit
  return *registry;
}

}  // namespace

Result<DeviceUpdateClaim, DfuError> DeviceUpdateClaim::take(std::string device_id) {
  RunningUpdates& r = RUNNING_UPDATES();
  bool inserted = false;
  {
    RunningUpdatesLock lock(r.mu);
    inserted = r.devices.insert(device_id).second;
  }
  if (!inserted) return err(DfuError::already_running(std::move(device_id)));
  return DeviceUpdateClaim(std::move(device_id));
}

DeviceUpdateClaim::DeviceUpdateClaim(DeviceUpdateClaim&& other) noexcept : device_id_(std::move(other.device_id_)) {
  other.device_id_.reset();
}

DeviceUpdateClaim& DeviceUpdateClaim::operator=(DeviceUpdateClaim&& other) noexcept {
  if (this != &other) {
    release();
    device_id_ = std::move(other.device_id_);
    other.device_id_.reset();
  }
  return *this;
}

DeviceUpdateClaim::~DeviceUpdateClaim() { release(); }

void DeviceUpdateClaim::release() noexcept {
  if (!device_id_) return;
  RunningUpdates& r = RUNNING_UPDATES();
  {
    RunningUpdatesLock lock(r.mu);
    r.devices.erase(*device_id_);
  }
  device_id_.reset();
}

}  // namespace orvik::dfu

/*
 * Keeps one number behind a reader-writer lock, so readers do not block each other.
 */
#include "common/link_mtu.hpp"

#include <mutex>
#include <shared_mutex>

namespace orvik::link {

namespace {
struct MtuCell {
  std::shared_mutex mu;
  std::size_t value = DEFAULT_MTU;
};
// The first call creates the cell, and the language makes that initialisation thread-safe.
MtuCell& BLE_MTU() {
  static auto* cell = new MtuCell();  // never destroyed: threads may use it during exit
  return *cell;
}
}  // namespace

std::size_t mtu() {
  std::shared_lock lock(BLE_MTU().mu);
  return BLE_MTU().value;
}

MtuStore store_mtu(std::size_t value) {
  // Both limits are inclusive: 23 and 517 are stored, 22 and 518 are not.
  if (value > MAX_MTU) return MtuStore::TooLarge;
  if (value < MIN_MTU) return MtuStore::TooSmall;
  std::unique_lock lock(BLE_MTU().mu);
  BLE_MTU().value = value;
  return MtuStore::Stored;
}

}  // namespace orvik::link

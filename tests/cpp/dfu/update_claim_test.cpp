#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dfu/manager.hpp"
#include "dfu/update_claim.hpp"

namespace {

namespace dfu = orvik::dfu;
using dfu::DeviceUpdateClaim;

std::string unique_device() {
  static std::atomic<int> n{0};
  return "claim-test-" + std::to_string(n++);
}

bool free_now(const std::string& device) { return DeviceUpdateClaim::take(device).ok(); }

TEST(DeviceUpdateClaim, OneHolderPerDeviceUntilReleased) {
  const std::string a = unique_device();
  const std::string b = unique_device();
  std::optional<DeviceUpdateClaim> held;
  {
    auto first = DeviceUpdateClaim::take(a);
    ASSERT_TRUE(first.ok());
    held.emplace(std::move(first).value());
  }
  auto again = DeviceUpdateClaim::take(a);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, dfu::DfuError::Kind::AlreadyRunning);
  EXPECT_EQ(again.error().display(), "An update of device " + a + " is already running");
  EXPECT_TRUE(free_now(b));  // another device is not held by it

  held.reset();
  EXPECT_TRUE(free_now(a));
}

TEST(DeviceUpdateClaim, MovesHandTheDeviceOnWithoutReleasingIt) {
  const std::string a = unique_device();
  const std::string b = unique_device();
  auto taken = DeviceUpdateClaim::take(a);
  ASSERT_TRUE(taken.ok());
  std::optional<DeviceUpdateClaim> target;
  {
    DeviceUpdateClaim moved_from = std::move(taken).value();
    target.emplace(std::move(moved_from));
    EXPECT_FALSE(moved_from.device_id().has_value());
  }  // the emptied claim is destroyed here: it must not free the device
  EXPECT_EQ(target->device_id(), a);
  EXPECT_FALSE(free_now(a));

  // Assigning over a claim lets go of the device it held.
  auto other = DeviceUpdateClaim::take(b);
  ASSERT_TRUE(other.ok());
  *target = std::move(other).value();
  EXPECT_TRUE(free_now(a));
  EXPECT_FALSE(free_now(b));
  target.reset();
  EXPECT_TRUE(free_now(b));
}

// A task built but never run (its spawn failed, or it was dropped before it started) still
// frees its device: the claim lives in the coroutine frame.
TEST(DeviceUpdateClaim, RunThatNeverStartsReleasesItsDevice) {
  const std::string a = unique_device();
  auto manager = std::make_shared<dfu::DfuManager>(a, dfu::DfuConfig{});
  auto claim = DeviceUpdateClaim::take(a);
  ASSERT_TRUE(claim.ok());
  {
    auto task = dfu::run_firmware_update(std::move(claim).value(), manager, "/nonexistent", std::nullopt);
    EXPECT_FALSE(free_now(a));
  }
  EXPECT_TRUE(free_now(a));
}

TEST(DeviceUpdateClaim, ConcurrentTakersGetOneClaim) {
  const std::string a = unique_device();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> won{0};
  std::vector<std::optional<DeviceUpdateClaim>> claims(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      auto c = DeviceUpdateClaim::take(a);
      if (c.ok()) {
        ++won;
        claims[i].emplace(std::move(c).value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  claims.clear();
  EXPECT_TRUE(free_now(a));
}

}  // namespace

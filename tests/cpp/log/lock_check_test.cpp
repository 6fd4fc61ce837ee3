// The registry-lock check: records and callbacks under a registry lock abort loudly.
#include "log/lock_check.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>

#include "log/log.hpp"

namespace orvik::log {
namespace {

#ifdef ORVIK_LOCK_CHECKS
TEST(LockCheckDeathTest, ARecordUnderARegistryLockAborts) {
  std::shared_mutex mu;
  EXPECT_DEATH(
      {
        RegistryWriteLock lock(mu);
        info("orvik_sdk::test", "under the lock");
      },
      "lock check: a log record was written while this thread holds 1 registry lock");
  EXPECT_DEATH(
      {
        RegistryReadLock outer(mu);
        std::shared_mutex other;
        RegistryReadLock inner(other);
        expect_no_registry_lock("a user callback was called");
      },
      "a user callback was called while this thread holds 2 registry lock");
}

TEST(LockCheck, NothingFiresOnceTheLockIsReleased) {
  std::shared_mutex mu;
  { RegistryWriteLock lock(mu); }
  { RegistryReadLock lock(mu); }
  info("orvik_sdk::test", "after the lock");  // would abort if the depth had leaked
  expect_no_registry_lock("a user callback was called");
  SUCCEED();
}
#else
TEST(LockCheck, IsOnInEveryBuildWithTests) { FAIL() << "ORVIK_LOCK_CHECKS is off in a build with tests"; }
#endif

}  // namespace
}  // namespace orvik::log

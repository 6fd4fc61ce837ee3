// The registry-lock check: records and callbacks under a registry lock abort loudly.
#include "log/lock_check.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <stdexcept>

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
// Shared instances of the kinds the code has: one that logs while it is built, one that is
// built silently and logs once built.
int logs_while_built() {
  static const int value = [] {
    info("orvik_sdk::test", "building the shared instance");
    return 7;
  }();
  return value;
}

int logs_once_built() {
  static const int value = [] { return 7; }();
  info("orvik_sdk::test", "the shared instance is built");
  return value;
}

TEST(LockCheckDeathTest, ARecordWhileAStaticIsBuiltAborts) {
  EXPECT_DEATH(logs_while_built(), "lock check: a log record was written while this thread initialises a "
                                   "function-local static");
}

TEST(LockCheckDeathTest, ACallbackWhileAStaticIsBuiltAborts) {
  EXPECT_DEATH(
      {
        static const bool called = [] {
          expect_no_registry_lock("a user callback was called");
          return true;
        }();
        (void)called;
      },
      "a user callback was called while this thread initialises a function-local static");
}

TEST(LockCheck, AStaticThatLogsAfterItIsBuiltPasses) {
  EXPECT_EQ(logs_once_built(), 7);
  // Neither an initialiser that threw nor one that returned leaves the depth raised.
  EXPECT_THROW(([] {
                 static const int never = []() -> int { throw std::runtime_error("no"); }();
                 return never;
               }()),
               std::runtime_error);
  expect_no_static_init("the interpreter lock was taken");
  info("orvik_sdk::test", "after the statics");
}
#else
TEST(LockCheck, IsOnInEveryBuildWithTests) { FAIL() << "ORVIK_LOCK_CHECKS is off in a build with tests"; }
#endif

}  // namespace
}  // namespace orvik::log

// The registry-lock depth of each thread and the check built on it: no log record is written
// and no user callback is called while a thread holds a registry lock (both take the GIL, and
// a Python thread may hold the GIL while it waits for that registry lock). With
// ORVIK_LOCK_CHECKS (the test and sanitizer builds) a violation aborts with a message;
// otherwise everything here compiles to nothing.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace orvik::log {

#ifdef ORVIK_LOCK_CHECKS
namespace detail {
extern thread_local int t_registry_lock_depth;
}
[[noreturn]] void registry_lock_violation(const char* what);

// `what` says what was about to happen ("a log record was written", ...).
inline void expect_no_registry_lock(const char* what) {
  if (detail::t_registry_lock_depth > 0) registry_lock_violation(what);
}

struct RegistryLockDepth {
  RegistryLockDepth() { ++detail::t_registry_lock_depth; }
  ~RegistryLockDepth() { --detail::t_registry_lock_depth; }
  RegistryLockDepth(const RegistryLockDepth&) = delete;
  RegistryLockDepth& operator=(const RegistryLockDepth&) = delete;
};
#else
inline void expect_no_registry_lock(const char*) {}
struct RegistryLockDepth {};
#endif

// A lock of a registry (std::unique_lock / std::shared_lock / std::lock_guard over its
// mutex), counted in the thread's depth for as long as it is held.
template <typename Lock>
class RegistryLock {
 public:
  template <typename Mutex>
  explicit RegistryLock(Mutex& mu) : lock_(mu) {}

 private:
  Lock lock_;               // taken first, released last
  RegistryLockDepth depth_;
};

using RegistryReadLock = RegistryLock<std::shared_lock<std::shared_mutex>>;
using RegistryWriteLock = RegistryLock<std::unique_lock<std::shared_mutex>>;

}  // namespace orvik::log

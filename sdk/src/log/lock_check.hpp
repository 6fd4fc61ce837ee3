// The lock check: no log record is written, no user callback is called and the GIL is not
// taken while a thread holds a registry lock or is inside the initialisation of a C++
// function-local static (whose guard is a lock too). Each of those can take the GIL, and a
// Python thread may hold the GIL while it waits for that registry lock or that static. With
// ORVIK_LOCK_CHECKS (the test and sanitizer builds) a violation aborts with a message;
// otherwise everything here compiles to nothing.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace orvik::log {

#ifdef ORVIK_LOCK_CHECKS
namespace detail {
// Constant-initialised and seen as such everywhere, so no TLS wrapper is involved in reading them.
inline thread_local int t_registry_lock_depth = 0;
// Raised by the wrapped __cxa_guard_acquire while this thread runs a static's initialiser.
inline thread_local int t_static_init_depth = 0;
}  // namespace detail
[[noreturn]] void registry_lock_violation(const char* what);
[[noreturn]] void static_init_violation(const char* what);

// `what` says what was about to happen ("a log record was written", ...).
inline void expect_no_registry_lock(const char* what) {
  if (detail::t_registry_lock_depth > 0) registry_lock_violation(what);
  if (detail::t_static_init_depth > 0) static_init_violation(what);
}

// Only the static-initialisation half: for taking the GIL on a thread that already holds
// it (no registry lock can be waited for then, but a static's guard can).
inline void expect_no_static_init(const char* what) {
  if (detail::t_static_init_depth > 0) static_init_violation(what);
}

struct RegistryLockDepth {
  RegistryLockDepth() { ++detail::t_registry_lock_depth; }
  ~RegistryLockDepth() { --detail::t_registry_lock_depth; }
  RegistryLockDepth(const RegistryLockDepth&) = delete;
  RegistryLockDepth& operator=(const RegistryLockDepth&) = delete;
};
#else
inline void expect_no_registry_lock(const char*) {}
inline void expect_no_static_init(const char*) {}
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

#include "log/lock_check.hpp"

#ifdef ORVIK_LOCK_CHECKS
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace orvik::log {

void registry_lock_violation(const char* what) {
  std::fprintf(stderr,
               "orvik_sdk lock check: %s while this thread holds %d registry lock(s); that can deadlock "
               "against a Python thread waiting for the registry with the GIL held\n",
               what, detail::t_registry_lock_depth);
  std::fflush(stderr);
  std::abort();
}

void static_init_violation(const char* what) {
  std::fprintf(stderr,
               "orvik_sdk lock check: %s while this thread initialises a function-local static; that can "
               "deadlock against a Python thread waiting for the same static with the GIL held\n",
               what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvik::log

// Every build with the lock check links with --wrap for the three guard functions the
// compiler calls around a function-local static's initialiser, so each initialisation is
// counted in the thread's depth while it runs. A guard is acquired (returning 1) by the one
// thread that runs the initialiser; it then releases it, or aborts it if the initialiser threw.
extern "C" {
int __real___cxa_guard_acquire(std::int64_t* guard);
void __real___cxa_guard_release(std::int64_t* guard);
void __real___cxa_guard_abort(std::int64_t* guard);

int __wrap___cxa_guard_acquire(std::int64_t* guard) {
  int run = __real___cxa_guard_acquire(guard);
  if (run != 0) ++orvik::log::detail::t_static_init_depth;
  return run;
}

void __wrap___cxa_guard_release(std::int64_t* guard) {
  --orvik::log::detail::t_static_init_depth;
  __real___cxa_guard_release(guard);
}

void __wrap___cxa_guard_abort(std::int64_t* guard) {
  --orvik::log::detail::t_static_init_depth;
  __real___cxa_guard_abort(guard);
}
}
#endif

#include "log/lock_check.hpp"

#ifdef ORVIK_LOCK_CHECKS
#include <cstdio>
#include <cstdlib>

namespace orvik::log {

namespace detail {
thread_local int t_registry_lock_depth = 0;
}

void registry_lock_violation(const char* what) {
  std::fprintf(stderr,
               "orvik_sdk lock check: %s while this thread holds %d registry lock(s); that can deadlock "
               "against a Python thread waiting for the registry with the GIL held\n",
               what, detail::t_registry_lock_depth);
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvik::log
#endif

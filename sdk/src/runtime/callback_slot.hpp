// The one callback slot: a replaceable, shared callable. A reader copies the reference out
// under the read lock, releases it and only then calls, so a callable may replace any slot
// (its own included) while it runs, and the replaced callable lives until its last running
// call returns. Header-only and free of the scheduler, so analytics may use it too.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvik::runtime {

template <typename Signature>
class CallbackSlot {
 public:
  using Fn = std::function<Signature>;

  // Stores `fn`; an empty function empties the slot.
  void store(Fn fn) {
    std::shared_ptr<const Fn> next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    {
      std::unique_lock lock(mu_);
      fn_.swap(next);
    }
    // `next` holds the previous callable and is released here, outside the lock: releasing
    // a Python callable takes the interpreter lock.
  }
  void clear() { store(nullptr); }

  std::shared_ptr<const Fn> load() const {
    std::shared_lock lock(mu_);
    return fn_;
  }

  // Calls the current callable, if any, with no lock held; true when one was called.
  template <typename... Args>
  bool call(Args&&... args) const {
    const auto fn = load();
    if (!fn) return false;
    (*fn)(std::forward<Args>(args)...);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

}  // namespace orvik::runtime

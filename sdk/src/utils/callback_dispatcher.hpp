// Callback dispatchers: one process-wide bounded queue per kind of data or event, with one
// consumer that hands each item, in order, to the blocking pool, where the item's handler
// calls whatever callable the kind's slot holds at that moment. Listener tasks never wait
// for a callback: a lagging callback delays only its own kind and, once 1024 items of it
// wait, loses the newest ones with a warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <cxxabi.h>

#include "log/log.hpp"
#include "model/types.hpp"
#include "runtime/callback_slot.hpp"
#include "runtime/drain_queue.hpp"
#include "runtime/spawn.hpp"

namespace orvik::utils {

inline constexpr std::size_t DISPATCHER_CAPACITY = 1024;
inline constexpr std::string_view DISPATCHER_TARGET = "orvik_sdk::utils::callback_dispatcher";

// Called around each drain of a dispatcher (the items one blocking-pool job runs back to back),
// on that job's thread; the Python layer keeps the interpreter lock from one item's callback
// to the next there. Set once, before the first item.
struct DrainHooks {
  void (*begin)() = nullptr;
  void (*end)() = nullptr;
};
void set_drain_hooks(DrainHooks hooks);
DrainHooks drain_hooks();

class DrainScope {
 public:
  DrainScope() : hooks_(drain_hooks()) {
    if (hooks_.begin != nullptr) hooks_.begin();
  }
  ~DrainScope() {
    if (hooks_.end != nullptr) hooks_.end();
  }
  DrainScope(const DrainScope&) = delete;
  DrainScope& operator=(const DrainScope&) = delete;

 private:
  DrainHooks hooks_;
};

// One kind's dispatcher. `Item` is moved from the producer through the queue into the
// handler, which runs on a blocking-pool worker, one item at a time, in queue order. The
// consumer is a drain job of the blocking pool, posted only when the queue goes from idle to
// non-empty: a producer's item costs one short lock and, at most, one wake-up of a worker.
template <typename Item>
class CallbackDispatcher {
 public:
  using Handler = std::function<void(Item)>;

  CallbackDispatcher(std::string name, Handler handler, std::size_t capacity = DISPATCHER_CAPACITY)
      : core_(std::make_shared<const Core>(Core{std::move(name), std::move(handler)})), capacity_(capacity) {}
  CallbackDispatcher(const CallbackDispatcher&) = delete;
  CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

  const std::string& name() const { return core_->name; }

  // Never waits: the item is queued, or dropped with a warning when the queue is full.
  void dispatch(Item item) {
    for (;;) {
      runtime::DrainSender<Item> tx = sender();
      // A send that finds the queue closed leaves the item for the new queue.
      switch (tx.try_send(std::move(item))) {
        case runtime::TrySend::Ok:
          return;
        case runtime::TrySend::Full:
          if (log::enabled(log::Level::Warn))
            log::warn(DISPATCHER_TARGET,
                      "⚠️  {} callback dispatcher is full (lagging callback). Dropping sample to prevent memory "
                      "overflow!",
                      core_->name);
          return;
        case runtime::TrySend::Closed:
          reset_sender();
          log::warn(DISPATCHER_TARGET, "Restarting {} callback dispatcher after send failure", core_->name);
          break;  // again, with a new queue and consumer
      }
    }
  }

 private:
  struct Core {
    std::string name;
    Handler handler;
  };

  // The current sender, creating the queue on first use; its drain jobs run on the blocking
  // pool of the runtime the spawn rule picks for this thread.
  runtime::DrainSender<Item> sender() {
    std::lock_guard lock(sender_mu_);
    if (!sender_) {
      auto [rt, keep] = runtime::spawn_target();
      sender_.emplace(runtime::drain_queue<Item>(
          capacity_, *rt, std::move(keep),
          [core = core_](runtime::DrainCursor<Item>& items) { drain(*core, items); }));
    }
    return *sender_;
  }

  void reset_sender() {
    std::lock_guard lock(sender_mu_);
    sender_.reset();
  }

  // One blocking-pool job: every item waiting, in order, then the job ends.
  static void drain(const Core& core, runtime::DrainCursor<Item>& items) {
    std::exception_ptr failed;
    {
      DrainScope scope;
      while (std::optional<Item> item = items.next()) {
        try {
          core.handler(std::move(*item));
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended; the cursor ends the queue on the way out
        } catch (...) {
          failed = std::current_exception();
          // The queue goes with this consumer; the next item finds it closed and restarts the kind.
          items.end();
          break;
        }
      }
    }
    if (failed) {
      log::error(DISPATCHER_TARGET, "{} callback handler failed: {}", core.name, describe(failed));
    } else if (items.closed()) {
      log::warn(DISPATCHER_TARGET, "{} callback dispatcher stopped", core.name);
    }
  }

  static std::string describe(const std::exception_ptr& ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  std::shared_ptr<const Core> core_;
  const std::size_t capacity_;
  std::mutex sender_mu_;
  std::optional<runtime::DrainSender<Item>> sender_;
};

// ---- the six kinds ---------------------------------------------------------------------------

using EegCallbackSlot = runtime::CallbackSlot<void(const std::string&, model::EEGData)>;
using EegCallback = EegCallbackSlot::Fn;
using ImuCallbackSlot = runtime::CallbackSlot<void(const std::string&, model::IMUData)>;
using ImuCallback = ImuCallbackSlot::Fn;
using PpgCallbackSlot = runtime::CallbackSlot<void(const std::string&, model::PPGData)>;
using PpgCallback = PpgCallbackSlot::Fn;
using DeviceEventCallbackSlot = runtime::CallbackSlot<void(const std::string&, std::uint8_t, std::uint32_t, std::uint32_t)>;
using DeviceEventCallback = DeviceEventCallbackSlot::Fn;
using AudioEventCallbackSlot = runtime::CallbackSlot<void(const std::string&, std::uint8_t, std::uint32_t)>;
using AudioEventCallback = AudioEventCallbackSlot::Fn;
using HostEventCallbackSlot = runtime::CallbackSlot<void(const std::string&, std::uint8_t, std::uint32_t)>;
using HostEventCallback = HostEventCallbackSlot::Fn;

struct EegCallbackItem {
  std::string device_id;
  model::EEGData data;
};
struct ImuCallbackItem {
  std::string device_id;
  model::IMUData data;
};
struct PpgCallbackItem {
  std::string device_id;
  model::PPGData data;
};
struct DeviceEventCallbackItem {
  std::string device_id;
  std::uint8_t kind = 0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
struct EventCallbackItem {
  std::string device_id;
  std::uint8_t kind = 0;
  std::uint32_t value = 0;
};

// Queueing operations. A kind above 255 keeps its low 8 bits.
void dispatch_eeg_data(std::string device_id, model::EEGData data);
void dispatch_imu_data(std::string device_id, model::IMUData data);
void dispatch_ppg_data(std::string device_id, model::PPGData data);
void dispatch_device_event(std::string device_id, std::uint32_t kind, std::uint32_t first, std::uint32_t second);
void dispatch_audio_event(std::string device_id, std::uint32_t kind, std::uint32_t value);
void dispatch_host_event(std::string device_id, std::uint32_t kind, std::uint32_t value);

// Slot store operations; an empty function empties the slot, and items of that kind are then
// dropped silently when their turn comes.
void store_eeg_callback(EegCallback cb);
void store_imu_callback(ImuCallback cb);
void store_ppg_callback(PpgCallback cb);
void store_device_event_callback(DeviceEventCallback cb);
void store_audio_event_callback(AudioEventCallback cb);
void store_host_event_callback(HostEventCallback cb);

}  // namespace orvik::utils

/*
 * Holds the process-wide state behind the callback kinds: a slot for the user's callable and a
 * dispatcher with its queue. The dispatch functions move an item into its kind's queue, and the
 * handler loads the slot only when the item's turn comes, so storing or clearing a callback also
 * affects items already waiting. The drain hooks are a separate pair of atomics whose store and
 * load orders must match.
 */
#include "utils/callback_dispatcher.hpp"

#include <atomic>

namespace orvik::utils {

namespace {

std::atomic<void (*)()> g_drain_begin{nullptr};
std::atomic<void (*)()> g_drain_end{nullptr};

// Slots and dispatchers are leaked on purpose: consumers and blocking-pool workers keep
// running while static destructors run at exit.
EegCallbackSlot& EEG_DATA_CALLBACK() {
  static auto* slot = new EegCallbackSlot();
  return *slot;
}
ImuCallbackSlot& IMU_DATA_CALLBACK() {
  static auto* slot = new ImuCallbackSlot();
  return *slot;
}
PpgCallbackSlot& PPG_DATA_CALLBACK() {
  static auto* slot = new PpgCallbackSlot();
  return *slot;
}
DeviceEventCallbackSlot& DEVICE_EVENT_CALLBACK() {
  static auto* slot = new DeviceEventCallbackSlot();
  return *slot;
}
AudioEventCallbackSlot& AUDIO_EVENT_CALLBACK() {
  static auto* slot = new AudioEventCallbackSlot();
  return *slot;
}
HostEventCallbackSlot& HOST_EVENT_CALLBACK() {
  static auto* slot = new HostEventCallbackSlot();
  return *slot;
}

// The item handler of a record kind: the slot's callable at the item's turn, if any.
template <typename Item, typename Signature>
auto record_handler(runtime::CallbackSlot<Signature>& (*slot)()) {
  // Captures the slot accessor rather than a callable, which is what lets a later store reach
  // queued items.
  return [slot](Item item) {
    // The callback gets the data by move but the id by reference to this item's string, so it must
    // copy the id to keep it after returning.
    if (auto fn = slot().load()) (*fn)(item.device_id, std::move(item.data));
  };
}

// Initialising a function-local static is thread-safe, so producers racing on the first item still
// build a single dispatcher.
CallbackDispatcher<EegCallbackItem>& eeg_dispatcher() {
  static auto* d =
      new CallbackDispatcher<EegCallbackItem>("eeg_callback", record_handler<EegCallbackItem>(&EEG_DATA_CALLBACK));
  return *d;
}
CallbackDispatcher<ImuCallbackItem>& imu_dispatcher() {
  static auto* d =
      new CallbackDispatcher<ImuCallbackItem>("imu_callback", record_handler<ImuCallbackItem>(&IMU_DATA_CALLBACK));
  return *d;
}
CallbackDispatcher<PpgCallbackItem>& ppg_dispatcher() {
  static auto* d =
      new CallbackDispatcher<PpgCallbackItem>("ppg_callback", record_handler<PpgCallbackItem>(&PPG_DATA_CALLBACK));
  return *d;
}
CallbackDispatcher<DeviceEventCallbackItem>& device_event_dispatcher() {
  static auto* d = new CallbackDispatcher<DeviceEventCallbackItem>("device_event_callback", [](DeviceEventCallbackItem it) {
    if (auto fn = DEVICE_EVENT_CALLBACK().load()) (*fn)(it.device_id, it.kind, it.first, it.second);
  });
  return *d;
}
// Audio and host events share an item type but have separate queues, so no order holds between the
// two kinds.
CallbackDispatcher<EventCallbackItem>& audio_event_dispatcher() {
  static auto* d = new CallbackDispatcher<EventCallbackItem>("audio_event_callback", [](EventCallbackItem it) {
    if (auto fn = AUDIO_EVENT_CALLBACK().load()) (*fn)(it.device_id, it.kind, it.value);
  });
  return *d;
}
CallbackDispatcher<EventCallbackItem>& host_event_dispatcher() {
  static auto* d = new CallbackDispatcher<EventCallbackItem>("host_event_callback", [](EventCallbackItem it) {
    if (auto fn = HOST_EVENT_CALLBACK().load()) (*fn)(it.device_id, it.kind, it.value);
  });
  return *d;
}

// Kind 258 (0x102) becomes 2 and can then no longer be told apart from a real kind 2.
std::uint8_t low_byte(std::uint32_t kind) { return static_cast<std::uint8_t>(kind & 0xFFu); }

}  // namespace

// Id and data are taken by value so that a caller can move them in and avoid copying the samples.
void dispatch_eeg_data(std::string device_id, model::EEGData data) {
  eeg_dispatcher().dispatch({std::move(device_id), std::move(data)});
}
void dispatch_imu_data(std::string device_id, model::IMUData data) {
  imu_dispatcher().dispatch({std::move(device_id), std::move(data)});
}
void dispatch_ppg_data(std::string device_id, model::PPGData data) {
  ppg_dispatcher().dispatch({std::move(device_id), std::move(data)});
}
void dispatch_device_event(std::string device_id, std::uint32_t kind, std::uint32_t first, std::uint32_t second) {
  device_event_dispatcher().dispatch({std::move(device_id), low_byte(kind), first, second});
}
void dispatch_audio_event(std::string device_id, std::uint32_t kind, std::uint32_t value) {
  audio_event_dispatcher().dispatch({std::move(device_id), low_byte(kind), value});
}
void dispatch_host_event(std::string device_id, std::uint32_t kind, std::uint32_t value) {
  host_event_dispatcher().dispatch({std::move(device_id), low_byte(kind), value});
}

void set_drain_hooks(DrainHooks hooks) {
  // The end hook is stored first and published by the release store of begin. With the two
  // swapped, a drain could see begin without its end and leave whatever begin acquired unreleased.
  g_drain_end.store(hooks.end, std::memory_order_relaxed);
  g_drain_begin.store(hooks.begin, std::memory_order_release);
}

DrainHooks drain_hooks() {
  DrainHooks hooks;
  // This acquire load pairs with the release store of begin: seeing a non-null begin guarantees
  // that the end stored before it is visible too.
  hooks.begin = g_drain_begin.load(std::memory_order_acquire);
  // An end without its begin is never called: they are read as a pair.
  hooks.end = hooks.begin != nullptr ? g_drain_end.load(std::memory_order_relaxed) : nullptr;
  return hooks;
}

void store_eeg_callback(EegCallback cb) { EEG_DATA_CALLBACK().store(std::move(cb)); }
void store_imu_callback(ImuCallback cb) { IMU_DATA_CALLBACK().store(std::move(cb)); }
void store_ppg_callback(PpgCallback cb) { PPG_DATA_CALLBACK().store(std::move(cb)); }
void store_device_event_callback(DeviceEventCallback cb) { DEVICE_EVENT_CALLBACK().store(std::move(cb)); }
void store_audio_event_callback(AudioEventCallback cb) { AUDIO_EVENT_CALLBACK().store(std::move(cb)); }
void store_host_event_callback(HostEventCallback cb) { HOST_EVENT_CALLBACK().store(std::move(cb)); }

}  // namespace orvik::utils

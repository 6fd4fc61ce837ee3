/*
 * Picks the route by which a frame leaves for a device and carries out the two routes that end in
 * a callback. The choice is made afresh on each call from three process-wide slots, each with its
 * own synchronisation, so a change of registration shows at the next lookup. The callback routes
 * keep no state and fetch their function again while sending. Functions and transports are handed
 * out as shared pointers, so one in use outlives its removal from a slot.
 */
#include "model/transport.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/link_mtu.hpp"
#include "log/lock_check.hpp"
#include "runtime/callback_slot.hpp"

namespace orvik::model {

namespace {

// Callbacks are held by shared pointer so that a reader can copy the pointer under the lock and
// call the function after releasing it.
struct WriteCallbackRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const WriteCallback>> callbacks;
};

WriteCallbackRegistry& DEVICE_WRITE_CALLBACKS() {
  static auto* registry = new WriteCallbackRegistry();  // never destroyed: threads may use it during exit
  return *registry;
}

using WriteCallbackSlot = runtime::CallbackSlot<void(const std::string&, std::vector<std::uint8_t>)>;

WriteCallbackSlot& WRITE_CALLBACK() {
  static auto* slot = new WriteCallbackSlot();  // never destroyed: threads may use it during exit
  return *slot;
}

std::shared_ptr<const WriteCallback> process_write_callback() { return WRITE_CALLBACK().load(); }

struct CentralTransportSlot {
  std::shared_mutex mu;
  std::shared_ptr<Transport> transport;
};

CentralTransportSlot& CENTRAL_TRANSPORT() {
  static auto* slot = new CentralTransportSlot();  // never destroyed: threads may use it during exit
  return *slot;
}

// The application's own link: the frame goes to the device's write function in MTU-sized chunks.
class CallbackLinkTransport final : public Transport {
 public:
  // The coroutine keeps device_id as a reference, so the caller's string must live until the await
  // completes; the frame is its own. Nothing suspends inside the loop, so the chunks go out back
  // to back: with an MTU of 23, a 50-byte frame leaves as 20, 20 and 10 bytes.
  asio::awaitable<Result<void>> send(const std::string& device_id, std::vector<std::uint8_t> frame) override {
    // Read once per frame, so a change of the MTU during the loop does not alter the chunk size.
    // It is at least 20, which guarantees that the loop advances.
    const std::size_t chunk = chunk_size_for_mtu(mtu());
    for (std::size_t off = 0; off < frame.size(); off += chunk) {
      // Looked up per chunk: a transport destroyed mid-frame gets no further chunks.
      auto cb = find_device_write_callback(device_id);
      if (!cb) continue;
      const std::size_t n = std::min(chunk, frame.size() - off);
      (*cb)(device_id, std::vector<std::uint8_t>(frame.begin() + off, frame.begin() + off + n));
    }
    co_return Result<void>{};
  }
  std::size_t mtu() const override { return link::mtu(); }
};

// The process-wide write function takes the whole frame at once.
class WriteCallbackTransport final : public Transport {
 public:
  asio::awaitable<Result<void>> send(const std::string& device_id, std::vector<std::uint8_t> frame) override {
    if (auto cb = process_write_callback()) (*cb)(device_id, std::move(frame));
    co_return Result<void>{};
  }
  std::size_t mtu() const override { return link::mtu(); }
};

// One instance serves every device, because the device id arrives with each send. The shared
// pointer itself is allocated and never freed, so the returned reference stays valid during exit
// too.
const std::shared_ptr<Transport>& callback_link() {
  static auto* t = new std::shared_ptr<Transport>(std::make_shared<CallbackLinkTransport>());
  return *t;
}

const std::shared_ptr<Transport>& write_callback_transport() {
  static auto* t = new std::shared_ptr<Transport>(std::make_shared<WriteCallbackTransport>());
  return *t;
}

}  // namespace

void set_device_write_callback(const std::string& device_id, WriteCallback cb) {
  auto next = std::make_shared<const WriteCallback>(std::move(cb));
  std::shared_ptr<const WriteCallback> old;
  auto& reg = DEVICE_WRITE_CALLBACKS();
  {
    log::RegistryWriteLock lock(reg.mu);
    auto& slot = reg.callbacks[device_id];
    old = std::exchange(slot, std::move(next));
  }
  // `old` is released outside the lock: releasing a Python callable takes the interpreter lock.
}

bool remove_device_write_callback(const std::string& device_id) {
  // Declared ahead of the locked block so that the callable is released after the lock, as in
  // set_device_write_callback.
  std::shared_ptr<const WriteCallback> old;
  auto& reg = DEVICE_WRITE_CALLBACKS();
  {
    log::RegistryWriteLock lock(reg.mu);
    auto it = reg.callbacks.find(device_id);
    if (it == reg.callbacks.end()) return false;
    old = std::move(it->second);
    reg.callbacks.erase(it);
  }
  return true;
}

// Returns a copy of the pointer, so the caller can run the callback without the lock and a
// concurrent removal cannot destroy it during the call.
std::shared_ptr<const WriteCallback> find_device_write_callback(const std::string& device_id) {
  auto& reg = DEVICE_WRITE_CALLBACKS();
  log::RegistryReadLock lock(reg.mu);
  auto it = reg.callbacks.find(device_id);
  return it == reg.callbacks.end() ? nullptr : it->second;
}

void set_write_callback(WriteCallback cb) { WRITE_CALLBACK().store(std::move(cb)); }

void set_central_transport(std::shared_ptr<Transport> transport) {
  // Holds the previous transport past the end of the locked block, so that if this was the last
  // reference its destructor runs without the slot's mutex.
  std::shared_ptr<Transport> old;
  auto& slot = CENTRAL_TRANSPORT();
  {
    log::RegistryWriteLock lock(slot.mu);
    old = std::exchange(slot.transport, std::move(transport));
  }
}

// The first match wins, and the three lookups do not form one atomic step: a registration that
// changes between them can affect the result. The central's pointer is copied under its lock,
// which keeps that transport alive for the caller.
std::shared_ptr<Transport> transport_for(const std::string& device_id) {
  if (find_device_write_callback(device_id)) return callback_link();
  if (process_write_callback()) return write_callback_transport();
  log::RegistryReadLock lock(CENTRAL_TRANSPORT().mu);
  return CENTRAL_TRANSPORT().transport;
}

std::size_t transport_mtu(const std::string& device_id) {
  auto t = transport_for(device_id);
  return t ? t->mtu() : link::mtu();
}

std::string no_transport_error(const std::string& device_id) {
  return fmt::format("No write callback and no central adapter — cannot send to {}", device_id);
}

// The test for less than 23 comes first because mtu - 3 is unsigned and would wrap to a huge value
// for an MTU below 3. An MTU of 247 gives 244, and 23 gives 20.
std::size_t chunk_size_for_mtu(std::size_t mtu) { return mtu < 23 ? 20 : std::max<std::size_t>(mtu - 3, 20); }

}  // namespace orvik::model

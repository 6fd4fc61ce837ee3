/*
 * Sends one frame of bytes to a connected BLE peripheral as a run of smaller writes. write_value
 * turns the device id text into a platform id, takes the lock that frame_lock keeps for that id,
 * and only then lets write_chunks look up the peripheral, pick a characteristic and send the
 * pieces in order. Coroutines that write to the same id queue up in AsyncMutex, while different
 * ids do not share a lock. The lock is held until the last piece is sent or one fails.
 */
#include "kx-ble-core/src/write.hpp"

#include <deque>
#include <map>
#include <mutex>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kx-ble-core/src/adapter.hpp"
#include "kx-ble-core/src/c_utils.hpp"
#include "kx-ble-core/src/connect.hpp"
#include "kx-ble-core/src/state.hpp"
#include "log/log.hpp"

namespace kx_ble_core::write {

namespace {

constexpr std::string_view kTarget = "kx_ble_core::write";

// A mutex for coroutines: a waiter is resumed on its own executor when the holder unlocks,
// so no thread blocks and the chunks of one frame are never interleaved with another's.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<void> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // asio's coroutine handlers can only be moved, while std::function needs a copyable
          // target, so the handler sits behind a shared_ptr that the lambda can copy.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [h] {
            auto ex = asio::get_associated_executor(*h);
            // Posting instead of calling keeps the resumed coroutine off the unlocking caller's
            // stack. The handler is moved out, so each resume may run only once.
            asio::post(ex, std::move(*h));
          };
          {
            std::lock_guard g(mu_);
            if (locked_) {
              waiters_.push_back(std::move(resume));
              return;
            }
            locked_ = true;
          }
          resume();
        },
        asio::use_awaitable);
  }

  // Hands the lock straight to the next waiter, if any.
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard g(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // locked_ stays true during the handover, so a newcomer calling lock() in between joins the
      // queue instead of overtaking the waiter.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// One lock per peripheral while someone writes to it; entries of peripherals no longer
// written to are dropped, so ids that come and go do not pile up.
std::shared_ptr<AsyncMutex> frame_lock(const platform::Uuid& id) {
  // Both objects are allocated once and never deleted, so writes still running during static
  // destruction can use them.
  static auto* mu = new std::mutex;
  static auto* locks = new std::map<platform::Uuid, std::weak_ptr<AsyncMutex>>;
  std::lock_guard g(*mu);
  // operator[] adds an empty entry for an unknown id; it counts as expired, so the sweep below
  // removes it before the fresh lock is stored.
  if (auto held = (*locks)[id].lock()) return held;
  std::erase_if(*locks, [](const auto& entry) { return entry.second.expired(); });
  auto fresh = std::make_shared<AsyncMutex>();
  (*locks)[id] = fresh;
  return fresh;
}

struct Unlock {
  std::shared_ptr<AsyncMutex> m;
  ~Unlock() { m->unlock(); }
};


asio::awaitable<orvik::Result<void>> write_chunks(adapter::Central& central, const platform::Uuid& id,
                                                  const std::vector<std::uint8_t>& data, bool without_response) {
  auto found = co_await central.adapter().peripheral(id);
  if (!found.ok()) co_return orvik::err(found.error());
  auto& peripheral = *found.value();

  const std::uint8_t wanted = without_response ? platform::WRITE_WITHOUT_RESPONSE : platform::WRITE;
  std::optional<platform::Characteristic> target;
  for (const auto& c : peripheral.characteristics()) {
    const auto& services = connect::service_list();
    if (std::find(services.begin(), services.end(), c.service_uuid) != services.end() && (c.properties & wanted)) {
      target = c;
      break;
    }
  }
  if (!target) co_return orvik::err(fmt::format("Write characteristic not found for peripheral: {}", peripheral.debug_text()));

  const auto type = without_response ? platform::WriteType::WithoutResponse : platform::WriteType::WithResponse;
  // A write longer than the link's MTU - 3 fails on the platform, so a smaller negotiated
  // MTU than BLE_MTU wins.
  std::size_t mtu = connect::get_mtu();
  if (auto link = peripheral.mtu(); link && *link >= 23) mtu = std::min(mtu, *link);
  const std::size_t chunk = mtu - 3;
  // With an MTU of 247 the chunk is 244, so 500 bytes go out as 244, 244 and 12. Empty data makes
  // no write and still succeeds.
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const std::size_t n = std::min(chunk, data.size() - at);
    std::vector<std::uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Each piece is awaited before the next one starts, which keeps them in order. A failure stops
    // here, and pieces already sent are not taken back.
    if (auto r = co_await peripheral.write(*target, std::move(piece), type); !r.ok()) co_return orvik::err(r.error());
  }
  co_return orvik::Result<void>{};
}

}  // namespace

asio::awaitable<void> write_value(std::string device_id, std::vector<std::uint8_t> data, bool without_response) {
  auto central = adapter::get_platform_central();
  if (!central) {
    orvik::log::error(kTarget, "No central adapter available.");
    co_return;
  }
  auto id = c_utils::parse_peripheral_id(device_id);
  if (!id.ok()) {
    orvik::log::error(kTarget, "{}", id.error());
    co_return;
  }
  const std::string id_text = platform::uuid_text(id.value());
  if (orvik::log::enabled(orvik::log::Level::Debug))
    orvik::log::debug(kTarget, "write_value, peripheral_id: {}, data: {}", id_text, platform::hex_text(data));
  if (orvik::log::enabled(orvik::log::Level::Trace))
    orvik::log::trace(kTarget, "Writing value to peripheral: {}, data: {}", id_text, platform::bytes_text(data));

  orvik::Result<void> result;
  {
    auto lock = frame_lock(id.value());
    co_await lock->lock();
    // Created only after lock() has completed, since its destructor unlocks whether write_chunks
    // returns or throws.
    Unlock unlock{lock};
    result = co_await write_chunks(*central, id.value(), data, without_response);
  }
  if (!result.ok()) orvik::log::error(kTarget, "Write value process failed: {}", result.error());
  if (orvik::log::enabled(orvik::log::Level::Debug)) orvik::log::debug(kTarget, "write_value done.");
}

}  // namespace kx_ble_core::write

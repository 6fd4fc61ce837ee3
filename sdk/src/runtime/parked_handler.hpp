// The core shared by the channels between threads and asio coroutines (runtime/oneshot.hpp,
// runtime/queue.hpp, runtime/broadcast.hpp): receive statuses and the parked handler.
//
// Each channel is a mutex-guarded buffer plus at most one parked completion handler per receiver.
// An item leaves the buffer only together with the handler that delivers it, under the same
// lock, so a time-out, a cancellation or a close racing a send never loses an item: the
// loser of the race finds either the item still buffered or no handler left to complete.
// Senders may be plain threads; completions are always posted to the receiver's executor,
// so a sender never runs receiver code inline (it may hold a parser mutex).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvik::runtime {

enum class RecvStatus {
  Value,      // an item was received
  Closed,     // every sender is gone (and, for queues, the buffer is drained)
  TimedOut,   // the deadline passed first
  Cancelled,  // the awaiting task was cancelled; nothing was taken
  Lagged,     // broadcast only: items were overwritten before this receiver read them
};

// Text of a non-value status, as written to logs ("channel closed", ...).
std::string recv_status_text(RecvStatus status);

namespace detail {

// A parked, type-erased completion handler for the signature void(R).
inline constexpr int kMaxInlineDepth = 8;

template <typename R>
class ParkedHandler {
 public:
  ParkedHandler() = default;
  template <typename H>
  explicit ParkedHandler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}

  explicit operator bool() const { return static_cast<bool>(impl_); }

  // Posts the completion to the handler's own executor; the handler is consumed.
  void complete(R result) {
    auto impl = std::move(impl_);
    impl->post(std::move(result), false);
  }
  // Completes inline when the caller already runs on the handler's executor (the receiver
  // finding its item at once), saving a trip through the scheduler.
  void complete_here(R result) {
    auto impl = std::move(impl_);
    impl->post(std::move(result), true);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(R result, bool inline_ok) = 0;
  };
  template <typename H>
  struct Impl final : Base {
    explicit Impl(H&& h) : handler(std::move(h)) {}
    void post(R result, bool inline_ok) override {
      auto ex = asio::get_associated_executor(handler);
      auto fn = [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); };
      // An inline completion resumes the receiver inside this call, so a receiver that keeps
      // finding items would nest ever deeper: a few levels are allowed, then one post
      // unwinds the stack.
      static thread_local int depth = 0;
      if (inline_ok && depth < kMaxInlineDepth) {
        ++depth;
        struct Unnest {
          ~Unnest() { --depth; }
        } unnest;
        asio::dispatch(ex, std::move(fn));
      } else {
        asio::post(ex, std::move(fn));
      }
    }
    H handler;
  };
  std::unique_ptr<Base> impl_;
};

// Parks `handler` in `state` (a shared state with a mutex `mu`, a `ParkedHandler<R> waiter`
// and a `std::uint64_t waiter_id`), or completes at once when `ready(state)` yields a result.
// A deadline (optional) and the handler's cancellation slot both compete for the parked
// handler under the state's mutex.
template <typename R, typename State, typename TryTake, typename Handler>
void park_or_complete(const std::shared_ptr<State>& state, TryTake try_take,
                      std::optional<std::chrono::steady_clock::duration> timeout,
                      asio::steady_timer* timer, Handler&& handler) {
  std::unique_lock lock(state->mu);
  if (std::optional<R> now = try_take(*state)) {
    lock.unlock();
    ParkedHandler<R>(std::forward<Handler>(handler)).complete_here(std::move(*now));
    return;
  }
  // Everything is armed before the handler is published and the lock released: once a
  // sender can complete it, the awaiting coroutine (and the timer in its frame) may resume
  // on another thread.
  const std::uint64_t id = ++state->waiter_id;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
      auto st = weak.lock();
      if (!st) return;
      std::unique_lock lk(st->mu);
      if (st->waiter && st->parked_id == id) {
        auto h = std::move(st->waiter);
        lk.unlock();
        h.complete(R{RecvStatus::Cancelled, std::nullopt});
      }
    });
  }
  if (timeout && timer != nullptr) {
    timer->expires_after(*timeout);
    timer->async_wait([st = state, id](std::error_code ec) {
      if (ec) return;  // cancelled because the receive finished first
      std::unique_lock lk(st->mu);
      if (st->waiter && st->parked_id == id) {
        auto h = std::move(st->waiter);
        lk.unlock();
        h.complete(R{RecvStatus::TimedOut, std::nullopt});
      }
    });
  }
  state->waiter = ParkedHandler<R>(std::forward<Handler>(handler));
  state->parked_id = id;
}

}  // namespace detail

}  // namespace orvik::runtime

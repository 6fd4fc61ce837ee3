// One-shot: one value, from one sender to one receiver. Dropping the sender unsent closes it.
#pragma once

#include "runtime/parked_handler.hpp"

namespace orvik::runtime {

// The status decides whether there is a value: `value` is filled only with Value and is empty with
// Closed, TimedOut or Cancelled.
template <typename T>
struct OneShotResult {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Value; }
};

namespace oneshot_detail {
// Shared by both ends and guarded by `mu`. `park_or_complete` relies on the names `mu`, `waiter`,
// `waiter_id` and `parked_id`. Coroutines wait through `waiter`, plain threads through `cv`.
template <typename T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  detail::ParkedHandler<OneShotResult<T>> waiter;
  // Goes up with each parked receive, and `parked_id` records whose handler is parked. If receive
  // 1 has finished and receive 2 is parked, a late time-out carrying id 1 does not match 2 and
  // leaves the handler alone.
  std::uint64_t waiter_id = 0;
  std::uint64_t parked_id = 0;
};
}  // namespace oneshot_detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      // The channel being replaced is closed first, so its receiver sees Closed instead of waiting
      // for a value that can no longer come.
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Hands the value over; false (value dropped) when the receiver has gone or it was sent.
  bool send(T value) {
    if (!s_) return false;
    // Emptying `s_` makes the sender single-use: a second send returns false and the destructor's
    // close() does nothing.
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    // Set even though a value follows; `try_take` looks at the value first, so it is still
    // delivered before Closed.
    s->sender_gone = true;
    if (s->receiver_gone) return false;
    if (s->waiter) {
      auto h = std::move(s->waiter);
      lock.unlock();
      h.complete(OneShotResult<T>{RecvStatus::Value, std::move(value)});
      return true;
    }
    s->value = std::move(value);
    lock.unlock();
    s->cv.notify_all();
    return true;
  }

  bool receiver_alive() const {
    // Also false once this sender has sent, because send() gives up the state.
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
    s->sender_gone = true;
    if (s->waiter) {
      auto h = std::move(s->waiter);
      lock.unlock();
      h.complete(OneShotResult<T>{RecvStatus::Closed, std::nullopt});
      return;
    }
    lock.unlock();
    s->cv.notify_all();
  }
  std::shared_ptr<oneshot_detail::State<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    s_->value.reset();
  }

  // Waits for the value, at most `timeout` (none: no limit). The deadline starts now.
  asio::awaitable<OneShotResult<T>> receive(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    // Lives in the coroutine frame, so it outlasts the wait; its destruction cancels a deadline
    // still pending.
    asio::steady_timer timer(ex);
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto init = [state = s_, timeout, &timer](auto handler) {
      detail::park_or_complete<OneShotResult<T>>(
          state, &OneShotReceiver::try_take, timeout, &timer,
          std::move(handler));
    };
    OneShotResult<T> r =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(OneShotResult<T>)>(
            init, asio::use_awaitable);
    co_return r;
  }

  // For plain threads.
  OneShotResult<T> receive_blocking(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(s_->mu);
    // The condition is tested before sleeping, so a value sent or a sender dropped earlier returns
    // at once.
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->value.has_value() || s_->sender_gone; }))
      return {RecvStatus::TimedOut, std::nullopt};
    if (auto r = try_take(*s_)) return std::move(*r);
    return {RecvStatus::Closed, std::nullopt};
  }

 private:
  static std::optional<OneShotResult<T>> try_take(oneshot_detail::State<T>& s) {
    if (s.value) {
      OneShotResult<T> r{RecvStatus::Value, std::move(s.value)};
      // Moving from an optional leaves it engaged. Without the reset a second receive would report
      // Value again with a moved-from object; with it, that receive gets Closed.
      s.value.reset();
      return r;
    }
    if (s.sender_gone) return OneShotResult<T>{RecvStatus::Closed, std::nullopt};
    return std::nullopt;
  }
  std::shared_ptr<oneshot_detail::State<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<oneshot_detail::State<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace orvik::runtime

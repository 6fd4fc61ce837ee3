// Channels between threads and asio coroutines: a one-shot reply, a bounded multi-producer
// queue and a broadcast ring that overwrites the oldest item for a lagging receiver.
//
// Each is a mutex-guarded buffer plus at most one parked completion handler per receiver.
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

// ---------------------------------------------------------------------------------------------
// One-shot: one value, from one sender to one receiver. Dropping the sender unsent closes it.

template <typename T>
struct OneShotResult {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Value; }
};

namespace oneshot_detail {
template <typename T>
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  detail::ParkedHandler<OneShotResult<T>> waiter;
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
    auto s = std::move(s_);
    std::unique_lock lock(s->mu);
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
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->value.has_value() || s_->sender_gone; }))
      return {RecvStatus::TimedOut, std::nullopt};
    if (auto r = try_take(*s_)) return std::move(*r);
    return {RecvStatus::Closed, std::nullopt};
  }

 private:
  static std::optional<OneShotResult<T>> try_take(oneshot_detail::State<T>& s) {
    if (s.value) {
      OneShotResult<T> r{RecvStatus::Value, std::move(s.value)};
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

// ---------------------------------------------------------------------------------------------
// Bounded multi-producer, single-consumer queue. Closing (explicitly or by dropping the last
// sender) keeps the buffered items: the receiver drains them before it sees Closed.

enum class TrySend { Ok, Full, Closed };

template <typename T>
struct QueueResult {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Value; }
};

namespace queue_detail {
template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  bool receiver_gone = false;
  detail::ParkedHandler<QueueResult<T>> waiter;
  std::uint64_t waiter_id = 0;
  std::uint64_t parked_id = 0;
};
}  // namespace queue_detail

template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<queue_detail::State<T>> s) : s_(std::move(s)) {}
  QueueSender(const QueueSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  QueueSender& operator=(const QueueSender& o) {
    if (this != &o) {
      QueueSender tmp(o);
      std::swap(s_, tmp.s_);
    }
    return *this;
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Never blocks: Full when `capacity` items wait, Closed when the receiver is gone or closed.
  TrySend try_send(T value) {
    std::unique_lock lock(s_->mu);
    if (s_->closed || s_->receiver_gone) return TrySend::Closed;
    if (s_->waiter) {
      auto h = std::move(s_->waiter);
      lock.unlock();
      h.complete(QueueResult<T>{RecvStatus::Value, std::move(value)});
      return TrySend::Ok;
    }
    if (s_->items.size() >= s_->capacity) return TrySend::Full;
    s_->items.push_back(std::move(value));
    lock.unlock();
    s_->cv.notify_one();
    return TrySend::Ok;
  }

  // Stops further sends; buffered items stay receivable.
  void close() {
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    wake_closed(lock);
  }

  std::size_t len() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  void wake_closed(std::unique_lock<std::mutex>& lock) {
    if (s_->waiter && s_->items.empty()) {
      auto h = std::move(s_->waiter);
      lock.unlock();
      h.complete(QueueResult<T>{RecvStatus::Closed, std::nullopt});
    } else {
      lock.unlock();
    }
    s_->cv.notify_all();
  }
  void release() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (--s_->senders == 0) {
      s_->closed = true;
      wake_closed(lock);
    }
    s_.reset();
  }
  std::shared_ptr<queue_detail::State<T>> s_;
};

template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<queue_detail::State<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    s_->items.clear();
  }

  asio::awaitable<QueueResult<T>> receive(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto init = [state = s_, timeout, &timer](auto handler) {
      detail::park_or_complete<QueueResult<T>>(
          state, &QueueReceiver::try_take, timeout, &timer,
          std::move(handler));
    };
    QueueResult<T> r =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(QueueResult<T>)>(
            init, asio::use_awaitable);
    co_return r;
  }

  QueueResult<T> try_receive() {
    std::lock_guard lock(s_->mu);
    if (auto r = try_take(*s_)) return std::move(*r);
    return {RecvStatus::TimedOut, std::nullopt};
  }

  QueueResult<T> receive_blocking(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->closed; }))
      return {RecvStatus::TimedOut, std::nullopt};
    if (auto r = try_take(*s_)) return std::move(*r);
    return {RecvStatus::TimedOut, std::nullopt};
  }

 private:
  static std::optional<QueueResult<T>> try_take(queue_detail::State<T>& s) {
    if (!s.items.empty()) {
      QueueResult<T> r{RecvStatus::Value, std::move(s.items.front())};
      s.items.pop_front();
      return r;
    }
    if (s.closed) return QueueResult<T>{RecvStatus::Closed, std::nullopt};
    return std::nullopt;
  }
  std::shared_ptr<queue_detail::State<T>> s_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<queue_detail::State<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Broadcast: every receiver sees every item sent after it subscribed, in order. At most
// `capacity` items are held; a receiver that falls further behind learns how many it missed
// (status Lagged, `missed`) and goes on with the oldest item still held. A sender with no
// receiver left gets its item back.

template <typename T>
struct BroadcastResult {
  RecvStatus status;
  std::optional<T> value;
  std::uint64_t missed = 0;
  bool ok() const { return status == RecvStatus::Value; }
};

namespace broadcast_detail {
template <typename T>
struct Item {
  T value;
  std::size_t remaining;  // receivers that still have to read it
};

template <typename T>
struct Shared;

template <typename T>
struct ReceiverState {
  ReceiverState(std::shared_ptr<Shared<T>> ch, std::uint64_t start)
      : mu(ch->mu), channel(std::move(ch)), cursor(start) {}
  std::mutex& mu;  // the channel's mutex
  std::shared_ptr<Shared<T>> channel;
  std::uint64_t cursor;
  detail::ParkedHandler<BroadcastResult<T>> waiter;
  std::uint64_t waiter_id = 0;
  std::uint64_t parked_id = 0;
  std::condition_variable cv;
};

template <typename T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<Item<T>> items;
  std::uint64_t head_seq = 0;  // sequence number of items.front()
  std::size_t capacity;
  std::size_t senders = 1;
  std::vector<ReceiverState<T>*> receivers;

  std::uint64_t next_seq() const { return head_seq + items.size(); }
  bool closed() const { return senders == 0; }

  void pop_read() {
    while (!items.empty() && items.front().remaining == 0) {
      items.pop_front();
      ++head_seq;
    }
  }

  // Caller holds mu. Takes what `r` may receive now, if anything.
  std::optional<BroadcastResult<T>> take_for(ReceiverState<T>& r) {
    if (r.cursor < head_seq) {
      const std::uint64_t missed = head_seq - r.cursor;
      r.cursor = head_seq;
      return BroadcastResult<T>{RecvStatus::Lagged, std::nullopt, missed};
    }
    if (r.cursor < next_seq()) {
      Item<T>& item = items[static_cast<std::size_t>(r.cursor - head_seq)];
      ++r.cursor;
      BroadcastResult<T> out{RecvStatus::Value, std::nullopt, 0};
      if (--item.remaining == 0) {
        out.value.emplace(std::move(item.value));
        pop_read();
      } else {
        out.value.emplace(item.value);
      }
      return out;
    }
    if (closed()) return BroadcastResult<T>{RecvStatus::Closed, std::nullopt, 0};
    return std::nullopt;
  }
};
}  // namespace broadcast_detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<broadcast_detail::Shared<T>> s) : s_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!s_) return;
    std::vector<detail::ParkedHandler<BroadcastResult<T>>> wake;
    std::vector<broadcast_detail::ReceiverState<T>*> cvs;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders != 0) return;
      for (auto* r : s_->receivers) {
        cvs.push_back(r);
        if (r->waiter) wake.push_back(std::move(r->waiter));
      }
    }
    // A parked receiver has nothing buffered (it would not have parked otherwise).
    for (auto& h : wake) h.complete(BroadcastResult<T>{RecvStatus::Closed, std::nullopt, 0});
    std::lock_guard lock(s_->mu);
    for (auto* r : s_->receivers) r->cv.notify_all();
  }

  // Returns the item back when no receiver exists.
  std::optional<T> send(T value) {
    std::vector<std::pair<detail::ParkedHandler<BroadcastResult<T>>, BroadcastResult<T>>> wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receivers.empty()) return std::optional<T>(std::move(value));
      s_->items.push_back({std::move(value), s_->receivers.size()});
      if (s_->items.size() > s_->capacity) {
        s_->items.pop_front();
        ++s_->head_seq;
      }
      for (auto* r : s_->receivers) {
        if (r->waiter) {
          if (auto res = s_->take_for(*r)) wake.emplace_back(std::move(r->waiter), std::move(*res));
        } else {
          r->cv.notify_all();
        }
      }
    }
    for (auto& [h, res] : wake) h.complete(std::move(res));
    return std::nullopt;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers.size();
  }

  BroadcastReceiver<T> subscribe();

 private:
  std::shared_ptr<broadcast_detail::Shared<T>> s_;
};

template <typename T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::Shared<T>> s) {
    std::lock_guard lock(s->mu);
    r_ = std::make_shared<broadcast_detail::ReceiverState<T>>(s, s->next_seq());
    s->receivers.push_back(r_.get());
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!r_) return;
    auto& ch = *r_->channel;
    std::lock_guard lock(ch.mu);
    for (std::uint64_t seq = std::max(r_->cursor, ch.head_seq); seq < ch.next_seq(); ++seq)
      --ch.items[static_cast<std::size_t>(seq - ch.head_seq)].remaining;
    ch.pop_read();
    std::erase(ch.receivers, r_.get());
  }

  asio::awaitable<BroadcastResult<T>> receive(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto init = [state = r_, timeout, &timer](auto handler) {
      detail::park_or_complete<BroadcastResult<T>>(
          state, [](broadcast_detail::ReceiverState<T>& r) { return r.channel->take_for(r); },
          timeout, &timer, std::move(handler));
    };
    BroadcastResult<T> r =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(BroadcastResult<T>)>(
            init, asio::use_awaitable);
    co_return r;
  }

  BroadcastResult<T> receive_blocking(std::chrono::steady_clock::duration timeout) {
    auto& ch = *r_->channel;
    std::unique_lock lock(ch.mu);
    std::optional<BroadcastResult<T>> got;
    r_->cv.wait_for(lock, timeout, [&] { return (got = ch.take_for(*r_)).has_value(); });
    if (got) return std::move(*got);
    return {RecvStatus::TimedOut, std::nullopt, 0};
  }

  // Items sent but not yet read by this receiver (at most the capacity).
  std::size_t len() const {
    auto& ch = *r_->channel;
    std::lock_guard lock(ch.mu);
    return static_cast<std::size_t>(ch.next_seq() - std::max(r_->cursor, ch.head_seq));
  }

 private:
  std::shared_ptr<broadcast_detail::ReceiverState<T>> r_;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() {
  return BroadcastReceiver<T>(s_);
}

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<broadcast_detail::Shared<T>>(capacity);
  BroadcastReceiver<T> rx(s);
  return {BroadcastSender<T>(s), std::move(rx)};
}

}  // namespace orvik::runtime

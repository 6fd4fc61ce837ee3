// Bounded multi-producer, single-consumer queue. Closing (explicitly or by dropping the last
// sender) keeps the buffered items: the receiver drains them before it sees Closed.
#pragma once

#include "runtime/parked_handler.hpp"

namespace orvik::runtime {

enum class TrySend { Ok, Full, Closed };

// `value` is filled when the status is Value; with Closed, TimedOut or Cancelled it is nullopt.
template <typename T>
struct QueueResult {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Value; }
};

namespace queue_detail {
// State shared by the senders and the receiver, guarded by `mu`. A parked `waiter` implies empty
// `items`: a receive parks after try_take found nothing, and try_send serves the waiter before it
// touches the buffer.
template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;
  // Starts at 1 for the sender bounded_queue builds, since the constructor from a state adds
  // nothing. One copy makes it 2; at 0 release() closes the queue.
  std::size_t senders = 1;
  bool closed = false;
  bool receiver_gone = false;
  detail::ParkedHandler<QueueResult<T>> waiter;
  std::uint64_t waiter_id = 0;
  // Id of the receive that parked last. If receive 4 has finished and 5 is parked, a late timer or
  // cancellation of 4 sees 5 here and leaves the handler alone.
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
  // The copy counts itself in the new queue first; after the swap, `tmp` releases the old one,
  // which closes it if this was its last sender.
  QueueSender& operator=(const QueueSender& o) {
    if (this != &o) {
      QueueSender tmp(o);
      std::swap(s_, tmp.s_);
    }
    return *this;
  }
  QueueSender(QueueSender&&) noexcept = default;
  // A defaulted move would drop the old state without lowering its sender count, so the receiver
  // would not see Closed.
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
    // A parked receiver gets the item directly, whatever the capacity. The handler is taken under
    // the lock, so a time-out cannot claim it too, and completed after unlocking.
    if (s_->waiter) {
      auto h = std::move(s_->waiter);
      lock.unlock();
      h.complete(QueueResult<T>{RecvStatus::Value, std::move(value)});
      return TrySend::Ok;
    }
    // With capacity 2 and nobody parked, the third send gets Full, and the item is destroyed with
    // the parameter.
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
  // Expects `lock` held and returns with it released. The notify reaches receive_blocking, whose
  // predicate also tests `closed`.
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
    // While other senders remain the lock is still held here, and their references keep the mutex
    // alive; for the last sender wake_closed has already unlocked it.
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
    // `timer` lives in this coroutine's frame, so it is destroyed when the receive ends, which
    // cancels a wait still pending.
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

  // Does not wait: an empty, open queue is reported as TimedOut.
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
  // Call with `mu` held. Items are tested before `closed`, which is what lets a closed queue drain
  // first.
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

}  // namespace orvik::runtime

// Broadcast: every receiver sees every item sent after it subscribed, in order. At most
// `capacity` items are held; a receiver that falls further behind learns how many it missed
// (status Lagged, `missed`) and goes on with the oldest item still held. A sender with no
// receiver left gets its item back.
#pragma once

#include "runtime/parked_handler.hpp"

namespace orvik::runtime {

// In the results built here, value is set only with status Value, and missed is above zero only
// with Lagged.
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
  // mu is declared before channel and so is initialised first, while ch still points to the
  // channel; the other order would read a moved-from pointer. Owning the channel keeps the mutex
  // reference valid.
  ReceiverState(std::shared_ptr<Shared<T>> ch, std::uint64_t start)
      : mu(ch->mu), channel(std::move(ch)), cursor(start) {}
  std::mutex& mu;  // the channel's mutex
  std::shared_ptr<Shared<T>> channel;
  // Sequence number of the next item to read; below head_seq it means that items were dropped
  // unread.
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
  // Raw pointers, entered by the receiver's constructor and erased by its destructor, both under
  // mu.
  std::vector<ReceiverState<T>*> receivers;

  std::uint64_t next_seq() const { return head_seq + items.size(); }
  bool closed() const { return senders == 0; }

  // Receivers read in order, so no item is used up before the ones ahead of it, and popping from
  // the front is enough. Raising head_seq with each pop leaves next_seq unchanged.
  void pop_read() {
    while (!items.empty() && items.front().remaining == 0) {
      items.pop_front();
      ++head_seq;
    }
  }

  // Caller holds mu. Takes what `r` may receive now, if anything.
  std::optional<BroadcastResult<T>> take_for(ReceiverState<T>& r) {
    // With cursor 3 and head_seq 5, this reports 2 missed and moves the cursor to 5. No item is
    // consumed; the next call returns item 5.
    if (r.cursor < head_seq) {
      const std::uint64_t missed = head_seq - r.cursor;
      r.cursor = head_seq;
      return BroadcastResult<T>{RecvStatus::Lagged, std::nullopt, missed};
    }
    if (r.cursor < next_seq()) {
      Item<T>& item = items[static_cast<std::size_t>(r.cursor - head_seq)];
      ++r.cursor;
      BroadcastResult<T> out{RecvStatus::Value, std::nullopt, 0};
      // The last reader may move the value out, while earlier ones must copy it. pop_read destroys
      // the item, so the value has to be taken first.
      if (--item.remaining == 0) {
        out.value.emplace(std::move(item.value));
        pop_read();
      } else {
        out.value.emplace(item.value);
      }
      return out;
    }
    // Tested after the buffered items, so a receiver drains them before it sees Closed.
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
  // Does not raise the sender count, which already starts at 1 for the first sender; further
  // senders come from copying.
  explicit BroadcastSender(std::shared_ptr<broadcast_detail::Shared<T>> s) : s_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  // A moved-from sender has no channel and is not counted. When the last one goes, parked handlers
  // are taken out under the lock but completed after it is released, since a completion may run
  // code that locks the channel again.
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
      // The item records how many receivers exist now; later subscribers start behind it and never
      // count towards it.
      s_->items.push_back({std::move(value), s_->receivers.size()});
      // The oldest item goes even if unread. With capacity 2 and items 5 and 6, sending 7 drops 5,
      // and a receiver still at 5 learns that it missed one.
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
  // The start position is read and the receiver registered under one lock; a send in between would
  // otherwise not count this receiver for an item it expects to read.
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
    // Gives up this receiver's claim on its unread items so that they can be freed. The max skips
    // those already dropped from the queue.
    for (std::uint64_t seq = std::max(r_->cursor, ch.head_seq); seq < ch.next_seq(); ++seq)
      --ch.items[static_cast<std::size_t>(seq - ch.head_seq)].remaining;
    ch.pop_read();
    std::erase(ch.receivers, r_.get());
  }

  asio::awaitable<BroadcastResult<T>> receive(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    // The timer lives in the coroutine frame, so the pointer handed to the parking code stays
    // valid while receive is suspended.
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
    // The predicate itself takes the item and stores it in got, so a spurious wake-up only leaves
    // got empty and the wait goes on.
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

// The receiver is registered before the sender is handed out, so a first send already finds it.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<broadcast_detail::Shared<T>>(capacity);
  BroadcastReceiver<T> rx(s);
  return {BroadcastSender<T>(s), std::move(rx)};
}

}  // namespace orvik::runtime

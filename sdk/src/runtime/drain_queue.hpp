// Bounded multi-producer queue whose consumer is a job on a runtime's blocking pool, posted
// only when the queue goes from idle to non-empty: the job takes the items one at a time, in
// order, and ends when it finds the queue empty. At most one job per queue exists at a time, so
// a steady trickle of items costs one wake-up of a pool worker each and nothing else.
//
// Finding the queue empty and marking it idle happen under one lock, as do adding an item and
// finding it idle, so an item sent while a job winds down is either taken by that job or
// starts the next one; it is never left waiting with no job coming.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace orvik::runtime {

template <typename T>
class DrainCursor;

namespace drain_detail {
template <typename T>
struct State {
  State(std::size_t cap, Runtime& rt, std::shared_ptr<Runtime> keep, std::function<void(DrainCursor<T>&)> fn)
      : capacity(cap), runtime(rt), owner(std::move(keep)), drain(std::move(fn)) {}
  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool scheduled = false;  // a drain job is posted or running
  bool closed = false;     // every sender is gone
  bool ended = false;      // a drain ended the queue: sends fail, items are discarded
  Runtime& runtime;
  std::shared_ptr<Runtime> owner;  // keeps a shared runtime alive while the queue exists
  const std::function<void(DrainCursor<T>&)> drain;

  static void post(const std::shared_ptr<State>& s) {
    s->runtime.spawn_blocking([s] { run(s); });
  }
  static void run(const std::shared_ptr<State>& s);
};
}  // namespace drain_detail

// What a drain job sees: the items, one at a time.
template <typename T>
class DrainCursor {
 public:
  DrainCursor(const DrainCursor&) = delete;
  DrainCursor& operator=(const DrainCursor&) = delete;

  // The next item in queue order, or nothing: the queue was empty and this job's turn is
  // over (a later send posts a new job). Call it until it yields nothing, or end().
  std::optional<T> next() {
    std::lock_guard lock(s_->mu);
    if (!s_->items.empty()) {
      std::optional<T> v(std::move(s_->items.front()));
      s_->items.pop_front();
      return v;
    }
    s_->scheduled = false;
    done_ = true;
    closed_ = s_->closed;
    return std::nullopt;
  }

  // After next() yielded nothing: every sender was gone, so no job follows this one.
  bool closed() const { return closed_; }

  // Ends the queue for good: the waiting items are discarded and later sends find it Closed.
  // A job that returns before next() yielded nothing ends the queue the same way.
  void end() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->ended = true;
      s_->scheduled = false;
      dropped.swap(s_->items);
    }
    done_ = true;
  }

 private:
  template <typename>
  friend struct drain_detail::State;
  explicit DrainCursor(std::shared_ptr<drain_detail::State<T>> s) : s_(std::move(s)) {}
  ~DrainCursor() {
    if (!done_) end();  // also on an exception or a forced unwinding out of the job
  }
  std::shared_ptr<drain_detail::State<T>> s_;
  bool done_ = false;
  bool closed_ = false;
};

template <typename T>
void drain_detail::State<T>::run(const std::shared_ptr<State>& s) {
  DrainCursor<T> cursor(s);
  s->drain(cursor);
}

template <typename T>
class DrainSender {
 public:
  explicit DrainSender(std::shared_ptr<drain_detail::State<T>> s) : s_(std::move(s)) {}
  DrainSender(const DrainSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  DrainSender& operator=(const DrainSender& o) {
    if (this != &o) {
      DrainSender tmp(o);
      std::swap(s_, tmp.s_);
    }
    return *this;
  }
  DrainSender(DrainSender&&) noexcept = default;
  DrainSender& operator=(DrainSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~DrainSender() { release(); }

  // Never blocks. `value` is moved from only when accepted (Ok): Full when `capacity` items
  // wait (the one a job is handling does not count), Closed when a drain ended the queue.
  TrySend try_send(T&& value) {
    bool wake = false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->ended) return TrySend::Closed;
      if (s_->items.size() >= s_->capacity) return TrySend::Full;
      s_->items.push_back(std::move(value));
      if (!s_->scheduled) wake = s_->scheduled = true;
    }
    if (wake) drain_detail::State<T>::post(s_);
    return TrySend::Ok;
  }

  std::size_t len() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  void release() {
    if (!s_) return;
    bool wake = false;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) {
        s_->closed = true;
        // An idle queue gets one last job, which sees it closed.
        if (!s_->scheduled && !s_->ended) wake = s_->scheduled = true;
      }
    }
    if (wake) drain_detail::State<T>::post(s_);
    s_.reset();
  }
  std::shared_ptr<drain_detail::State<T>> s_;
};

// A queue drained on `rt`'s blocking pool by `drain` (called once per job with its cursor).
// `keep` holds a shared runtime alive for as long as the queue exists.
template <typename T>
DrainSender<T> drain_queue(std::size_t capacity, Runtime& rt, std::shared_ptr<Runtime> keep,
                           std::function<void(DrainCursor<T>&)> drain) {
  return DrainSender<T>(
      std::make_shared<drain_detail::State<T>>(capacity, rt, std::move(keep), std::move(drain)));
}

}  // namespace orvik::runtime

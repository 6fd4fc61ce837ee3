// The strand a spawned task runs on. asio's strand invoker, when it finds more handlers
// queued at the end of a batch, re-posts itself to the scheduler as fresh work, which wakes an
// idle worker while the thread that ran the batch goes back to the scheduler with nothing to
// do. The executor under our strands marks that one re-post as a continuation, so it stays
// with the thread that is just leaving the invoker. Every other post (a task's first run, a
// completion from another thread) stays ordinary work that any idle worker may take, so a
// handler blocked in a call cannot hold up other tasks behind it.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>

namespace orvik::runtime {

// Forwards every property to `Inner`; only the strand invoker's re-post, the one place asio
// asks an executor for its recycling allocator, carries the continuation hint.
template <typename Inner>
class RepostAsContinuation {
 public:
  explicit RepostAsContinuation(Inner inner, bool repost = false) : inner_(std::move(inner)), repost_(repost) {}

  template <typename Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  using RepostAllocator = asio::execution::allocator_t<asio::detail::recycling_allocator<void>>;

  auto require(const RepostAllocator& p) const
      -> RepostAsContinuation<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return RepostAsContinuation<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p), true);
  }
  template <typename Property>
  auto require(const Property& p) const
      -> RepostAsContinuation<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return RepostAsContinuation<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p), repost_);
  }
  template <typename Property>
  auto prefer(const Property& p) const
      -> RepostAsContinuation<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return RepostAsContinuation<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p), repost_);
  }

  template <typename Function>
  void execute(Function&& f) const {
    if (repost_)
      asio::execution::execute(asio::require(inner_, asio::execution::relationship.continuation),
                               std::forward<Function>(f));
    else
      asio::execution::execute(inner_, std::forward<Function>(f));
  }

  friend bool operator==(const RepostAsContinuation& a, const RepostAsContinuation& b) noexcept {
    return a.inner_ == b.inner_ && a.repost_ == b.repost_;
  }
  friend bool operator!=(const RepostAsContinuation& a, const RepostAsContinuation& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  bool repost_;
};

using TaskStrand = asio::strand<RepostAsContinuation<asio::io_context::executor_type>>;

inline TaskStrand make_task_strand(asio::io_context& ctx) {
  return TaskStrand(RepostAsContinuation<asio::io_context::executor_type>(ctx.get_executor()));
}

}  // namespace orvik::runtime

// The awaitable form, once: arguments on the caller's thread, the future, the body spawned as a
// coroutine on the bridge runtime, and its outcome delivered to the loop (async_bridge.cpp).
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "python/binding/body.hpp"

namespace orvik::python {

struct TaskState;
// Steps 2-4 of an awaitable call on the caller's thread: running loop, context, future with
// its cancellation callback. Returns nullptr with an error set (RuntimeError without a loop).
std::shared_ptr<TaskState> begin_awaitable();
// Borrowed; read before the task is spawned (delivery lets the state's future go).
PyObject* future_of(const TaskState& st);
// Spawns `task` on the bridge runtime, bound to the state's cancellation signal.
void spawn_awaitable(const std::shared_ptr<TaskState>& st, asio::awaitable<void> task);

// What a finished operation delivers: a converter run with the GIL on the blocking pool.
struct Outcome {
  virtual ~Outcome() = default;
  virtual PyObject* convert() = 0;  // new reference, or nullptr with an error set
  bool is_error = false;
};
bool task_cancelled(const TaskState& st);
void deliver(const std::shared_ptr<TaskState>& st, std::unique_ptr<Outcome> outcome);
std::unique_ptr<Outcome> error_outcome(Error e);
std::unique_ptr<Outcome> fault_outcome(std::string message);

template <typename T>
struct ValueOutcome final : Outcome {
  explicit ValueOutcome(T v) : value(std::move(v)) {}
  PyObject* convert() override { return to_python(std::move(value)); }
  T value;
};

template <typename R>
std::unique_ptr<Outcome> make_outcome(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r.ok()) return error_outcome(std::move(r).error());
    if constexpr (std::is_void_v<typename IsResult<D>::inner>)
      return std::make_unique<ValueOutcome<Unit>>(Unit{});
    else
      return make_outcome(std::move(r).value());
  } else if constexpr (std::is_same_v<D, void>) {
    return std::make_unique<ValueOutcome<Unit>>(Unit{});
  } else {
    return std::make_unique<ValueOutcome<D>>(std::forward<R>(r));
  }
}

template <typename T>
struct AwaitArg {
  using type = std::decay_t<T>;
};

template <auto Body, typename Values, std::size_t... I>
asio::awaitable<void> run_awaitable(std::shared_ptr<TaskState> st, Values values,
                                    std::index_sequence<I...>) {
  using R = typename IsAwaitable<typename BodyTraits<Body>::result>::inner;
  std::unique_ptr<Outcome> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await Body(std::move(std::get<I>(values))...);
      outcome = make_outcome(Unit{});
    } else {
      outcome = make_outcome(co_await Body(std::move(std::get<I>(values))...));
    }
  } catch (const std::exception& e) {
    if (task_cancelled(*st)) co_return;
    outcome = fault_outcome(e.what());
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread: the unwinding must go on
  } catch (...) {
    if (task_cancelled(*st)) co_return;
    outcome = fault_outcome("unknown internal fault");
  }
  if (task_cancelled(*st)) co_return;
  deliver(st, std::move(outcome));
}

template <typename Tuple>
struct Decayed;
template <typename... A>
struct Decayed<std::tuple<A...>> {
  using type = std::tuple<std::decay_t<A>...>;
};

template <auto Body, typename SelfT, typename ParamTuple>
PyObject* call_awaitable(const Signature& sig, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  GilHeld held;
  constexpr std::size_t N = std::tuple_size_v<ParamTuple>;
  try {
    typename ArgHolders<ParamTuple>::type holders;
    if (!take_arguments<ParamTuple>(holders, sig, args, nargs, kwnames)) return nullptr;
    // Every operation runs on the runtime's threads, which a forked child lacks.
    if (forked_child_refuses()) return raise_forked_child();
    std::shared_ptr<TaskState> st = begin_awaitable();
    if (!st) return nullptr;
    PyObject* future = future_of(*st);
    Py_INCREF(future);
    if constexpr (std::is_same_v<SelfT, void>) {
      auto values = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return typename Decayed<ParamTuple>::type{std::get<I>(holders).get()...};
      }(std::make_index_sequence<N>{});
      spawn_awaitable(st, run_awaitable<Body>(st, std::move(values), std::make_index_sequence<N>{}));
    } else {
      BorrowGuard guard;
      if (!guard.acquire(self, false)) {
        Py_DECREF(future);
        return nullptr;
      }
      // The task's own copy of the record, or the value the body takes made from it: made
      // here, at the call, so that what it takes (a device's update claim) goes to the calls
      // in the order they were made.
      using TaskSelf = std::tuple_element_t<0, typename BodyTraits<Body>::args>;
      TaskSelf record(std::as_const(reinterpret_cast<Instance<SelfT>*>(self)->value()));
      auto values = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<TaskSelf, std::decay_t<std::tuple_element_t<I, ParamTuple>>...>{
            std::move(record), std::get<I>(holders).get()...};
      }(std::make_index_sequence<N>{});
      spawn_awaitable(st,
                      run_awaitable<Body>(st, std::move(values), std::make_index_sequence<N + 1>{}));
    }
    return future;
  } catch (const std::exception& e) {
    raise_fault(e.what());
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread: the unwinding must go on
  } catch (...) {
    raise_fault("unknown internal fault");
  }
  return nullptr;
}

}  // namespace orvik::python

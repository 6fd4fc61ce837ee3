// The async bridge: the process-wide runtime on which awaitable operations run, the asyncio
// future each call returns, its cancellation, and the delivery of results to the loop.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>

#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "python/binding.hpp"
#include "runtime/runtime.hpp"

namespace orvik::python {

// The bridge's multi-thread runtime (one worker per core and a blocking pool), created on
// first use and never shut down.
runtime::Runtime& bridge_runtime();

// One awaitable call: the caller's loop and context, its future, and the cancellation
// signal of its task. Shared by the task and the future's done-callback. The three references
// are read and written with the GIL held only; delivery clears them (null from then on).
struct TaskState {
  Ref loop;
  Ref context;
  Ref future;
  std::atomic<bool> cancelled{false};
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;

  explicit TaskState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

// Registers the interpreter-exit hook (atexit) that stops runtime threads from entering
// Python; called by module initialisation with the GIL held.
int install_exit_hook();

}  // namespace orvik::python

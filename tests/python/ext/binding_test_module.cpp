// orvik_binding_test: a small extension module exercising every path of the binding layer.
#include <Python.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "python/async_bridge.hpp"
#include "python/binding.hpp"
#include "python/logging_bridge.hpp"

namespace py = orvik::python;

namespace {

// A record holding a Python reference (so its class takes part in cyclic GC).
struct Holder {
  py::Ref payload;
  std::string label;
  // Signed and 64 bits wide, although the Python setter accepts only an unsigned 32-bit value:
  // `bump` with a negative number can still take it below zero.
  std::int64_t count = 0;

  // `Py_VISIT` expands to code that uses the names `visit` and `arg`, so the parameters must keep
  // them. It skips a null pointer and returns from this function at once when the visitor gives a
  // non-zero result. Any further Python reference added to the record needs its own visit here, or
  // the collector can't see cycles through it.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(payload.get());
    return 0;
  }
  // Drops the reference that can close a cycle. `label` and `count` hold no Python objects and
  // stay as they are.
  void clear() { payload = py::Ref{}; }
};

// A record whose type is created lazily and never added to the module.
struct Hidden {
  // Eight bits wide, but `bump` adds in 64 bits: code 250 plus 10 gives 260 and doesn't wrap.
  std::uint8_t code = 0;
};

// A record whose type object cannot be created (its slot table is invalid).
struct Broken {
  int unused = 0;
};

// Atomic because sleeping coroutines may finish on a different thread from the one that calls
// `sleeps_finished`. Nothing here resets it, so a test has to compare the values before and after
// its own calls.
std::atomic<int> g_sleep_finished{0};

}  // namespace

// Explicit specializations must stand in a namespace that encloses the template, which is why the
// unnamed namespace is closed above and reopened after the three traits. They must also come
// before the first use that would instantiate them, so keep them ahead of the function tables.
template <>
struct orvik::python::ClassTraits<Holder> {
  static constexpr const char* name = "Holder";
  static constexpr const char* module = "orvik_binding_test";
  // Signatures and lambdas are passed as template arguments, so the lambdas can't capture
  // anything; whatever they need must arrive as a parameter or be global.
  static void define(ClassDef<Holder>& c) {
    c.doc("Holds one Python object and a label.")
        .constructor<"Holder(payload, label=None, count=0)",
                     [](Ref payload, std::optional<std::string> label, std::int64_t count) {
                       // A label of None becomes the text "none", so `Holder(x)` has label "none"
                       // and count 0.
                       return Holder{std::move(payload), label.value_or("none"), count};
                     }>()
        .getter<"payload", [](const Holder& h) { return h.payload; }>("The held object.")
        .getter<"label", [](const Holder& h) { return h.label; }>("The label.")
        .property<"count", [](const Holder& h) { return h.count; },
                  [](Holder& h, std::uint32_t v) { h.count = v; }>("A writable counter (unsigned 32-bit).")
        .method<"bump($self, by)", [](Holder& h, std::int64_t by) { return h.count += by; }>("Adds to the counter.")
        .method<"peek($self)", [](const Holder& h) { return h.count; }>("Reads the counter.")
        // Calls `fn` while the record is borrowed mutably / shared, to show the borrow errors.
        .method<"mutate_calling($self, fn)",
                [](Holder& h, Ref fn) -> PyResult<void> {
                  // Raised before the call and not rolled back: if `count` is 4 and `fn` raises,
                  // it stays at 5.
                  h.count += 1;
                  // `PyObject_CallNoArgs` returns a new reference, or null with an exception set.
                  // `steal` takes over that reference; a second one would leak the result. The
                  // value itself is dropped here, while `inspect_calling` hands it back.
                  Ref r = Ref::steal(PyObject_CallNoArgs(fn.get()));
                  if (!r) return python_error();
                  return {};
                }>("Borrows mutably and calls fn.")
        .method<"inspect_calling($self, fn)",
                [](const Holder& h, Ref fn) -> PyResult<Ref> {
                  Ref r = Ref::steal(PyObject_CallNoArgs(fn.get()));
                  if (!r) return python_error();
                  return r;
                }>("Borrows shared and calls fn.")
        .static_method<"combine(a, b)", [](std::string a, std::string b) { return a + b; }>("Joins two texts.")
        .awaitable_method<"later($self, delay_ms)",
                          [](Holder h, std::uint32_t delay_ms) -> asio::awaitable<std::string> {
                            // `h` is the coroutine's own copy, so the record, including its
                            // reference to the payload, lasts across the suspension whatever
                            // happens to the Python object. The delay runs from the construction
                            // of the timer, not from the wait.
                            asio::steady_timer t(co_await asio::this_coro::executor,
                                                 std::chrono::milliseconds(delay_ms));
                            // Suspends the coroutine without blocking its thread. A wait that ends
                            // with an error, such as a cancellation, throws here and the label is
                            // not returned.
                            co_await t.async_wait(asio::use_awaitable);
                            co_return h.label;
                          }>("Resolves to the label after a delay.")
        .repr<[](const Holder& h) { return "Holder(label=" + h.label + ")"; }>()
        .int_conversion<[](const Holder& h) { return h.count; }>()
        .richcompare<[](const Holder& h, PyObject* other, int op) -> Ref {
          const Holder* o = instance<Holder>(other);
          // NotImplemented lets Python try the other operand and then its default: identity for ==
          // and !=, TypeError for an ordering such as <.
          if (o == nullptr || (op != Py_EQ && op != Py_NE)) return Ref::borrow(Py_NotImplemented);
          // Only the counters are compared, so two records with different labels and payloads but
          // the same count are equal.
          bool eq = h.count == o->count;
          // One test serves both operators. With counts 2 and 3, `eq` is false: == gives true ==
          // false, so False, and != gives false == false, so True.
          return Ref::borrow((op == Py_EQ) == eq ? Py_True : Py_False);
        }>();
  }
};

template <>
struct orvik::python::ClassTraits<Hidden> {
  static constexpr const char* name = "Hidden";
  static constexpr const char* module = "orvik_binding_test";
  // Both constants are instances of the class being defined, so their values can only be turned
  // into Python objects once the type exists.
  static void define(ClassDef<Hidden>& c) {
    c.doc("Made only by the module.")
        .getter<"code", [](const Hidden& h) { return h.code; }>("The code.")
        // The same text signature as Holder.bump: error texts must still name this class.
        .method<"bump($self, by)", [](const Hidden& h, std::int64_t by) { return h.code + by; }>("Adds to the code.")
        .constant<"Zero", [] { return Hidden{0}; }>()
        .constant<"Three", [] { return Hidden{3}; }>();
  }
};

template <>
struct orvik::python::ClassTraits<Broken> {
  static constexpr const char* name = "Broken";
  static constexpr const char* module = "orvik_binding_test";
  // CPython numbers its type slots from 1, so -5 makes type creation fail. `exec_module` must not
  // add this class, or the import would fail; `make_broken` reaches the error by returning a
  // record instead.
  static void define(ClassDef<Broken>& c) { c.doc("Never created.").slot(-5, nullptr); }
};

namespace {

// Many entries return their argument unchanged, so one call covers the conversion into C++ and the
// one back. `take_floats` narrows to single precision, unlike `take_float`: 0.1 in a list comes
// back as about 0.100000001.
py::FunctionTable conversion_functions() {
  using py::Bytes;
  return {
      py::function<"take_str(value)", [](std::string v) { return v; }>("Echoes a str."),
      py::function<"take_bytes(data)", [](Bytes b) { return b; }>("Echoes bytes."),
      py::function<"take_bool(flag)", [](bool b) { return b; }>("Echoes a bool."),
      py::function<"take_u8(value)", [](std::uint8_t v) { return v; }>("Echoes an unsigned 8-bit int."),
      py::function<"take_i8(value)", [](std::int8_t v) { return v; }>("Echoes a signed 8-bit int."),
      py::function<"take_u16(value)", [](std::uint16_t v) { return v; }>("Echoes an unsigned 16-bit int."),
      py::function<"take_u32(value)", [](std::uint32_t v) { return v; }>("Echoes an unsigned 32-bit int."),
      py::function<"take_i32(value)", [](std::int32_t v) { return v; }>("Echoes a signed 32-bit int."),
      py::function<"take_u64(value)", [](std::uint64_t v) { return v; }>("Echoes an unsigned 64-bit int."),
      py::function<"take_i64(value)", [](std::int64_t v) { return v; }>("Echoes a signed 64-bit int."),
      py::function<"take_usize(value)", [](std::size_t v) { return v; }>("Echoes a machine-size int."),
      py::function<"take_float(value)", [](double v) { return v; }>("Echoes a float."),
      py::function<"take_floats(values)", [](std::vector<float> v) { return v; }>("Echoes a list of floats."),
      py::function<"take_texts(values)", [](std::vector<std::string> v) { return v; }>("Echoes a list of str."),
      py::function<"take_object(value)", [](py::Ref v) { return v; }>("Returns the object itself."),
      py::function<"call_from_thread(fn, text)",
                   [](py::Ref fn, std::string text) {
                     // The way callbacks run: on another thread, taking the GIL, logging a failure.
                     py::without_gil([&] {
                       // The caller must have released the GIL before the join below, otherwise it
                       // would wait for this thread while this thread waits for the GIL. Capturing
                       // by reference works because the join comes before `fn` and `text` go out
                       // of scope.
                       std::thread t([&] {
                         py::Gil gil;
                         if (!gil) return;
                         // Declared after `gil`, so the result is released first, while the GIL is
                         // still held.
                         py::Ref r = py::call(fn.get(), text, py::Bytes{{1, 2}}, std::int64_t{-3});
                         // An exception can't travel from this thread to the Python caller, so it
                         // ends up in the log and `call_from_thread` itself returns normally.
                         if (!r) orvik::log::error("orvik_sdk::python::callbacks", "callback error: {}",
                                                   py::take_error_text());
                       });
                       t.join();
                     });
                   }>("Calls fn(text, b'\\x01\\x02', -3) from another thread."),
      py::function<"take_pair(pair)", [](std::tuple<std::string, double> p) { return p; }>(
          "Echoes a (str, float) pair."),
      py::function<"take_holder_copy(holder)", [](Holder h) { return h.label + "!"; }>(
          "Takes a copy of a Holder's record."),
      py::function<"take_holder(holder)", [](const Holder& h) { return h.label; }>("Reads a Holder's label."),
      py::function<"three(a, b, c)",
                   [](std::int64_t a, std::int64_t b, std::int64_t c) { return std::make_tuple(a, b, c); }>(
          "Returns its arguments."),
      py::function<"with_defaults(device_id, app_id=None, app_version=None)",
                   [](std::string id, std::optional<std::string> app_id, std::optional<std::uint32_t> version) {
                     return std::make_tuple(id, app_id, version);
                   }>("Two optional parameters."),
      py::function<"nothing()", [] {}>("Takes nothing, returns None."),
      py::function<"ordered_dict()",
                   [] { return py::Dict<std::int64_t>{{"b", 2}, {"a", 1}, {"c", 3}}; }>("A dict in key order."),
      py::function<"fault(message)",
                   [](std::string message) -> int { throw std::runtime_error(message); }>(
          "Stops on an internal fault."),
      py::function<"value_error(message)",
                   [](std::string message) -> py::PyResult<int> { return py::value_error(message); }>(
          "Raises ValueError."),
      py::function<"make_broken()", [] { return Broken{}; }>("Needs a class that cannot be created."),
      py::function<"make_hidden(code)", [](std::uint8_t code) { return Hidden{code}; }>(
          "An instance of a class that is not a module attribute."),
      py::function<"log(level, target, message)",
                   [](std::string level, std::string target, std::string message) {
                     using orvik::log::Level;
                     // The comparison is exact and anything unmatched falls through to Trace, so
                     // "warning" or "INFO" is logged as Trace.
                     Level l = level == "error"  ? Level::Error
                               : level == "warn" ? Level::Warn
                               : level == "info" ? Level::Info
                               : level == "debug" ? Level::Debug
                                                  : Level::Trace;
                     // The message is an argument, not the format string, so braces in it are
                     // written as they are.
                     orvik::log::logf(l, target, "{}", message);
                   }>("Writes a record through the log facade."),
      py::function<"log_from_thread(target, message)",
                   [](std::string target, std::string message) {
                     // Released GIL: the worker's record must take it by itself.
                     py::without_gil([&] {
                       std::thread t([&] { orvik::log::info(target, "{}", message); });
                       t.join();
                     });
                   }>("Writes an Info record from another thread."),
      py::function<"spawn_log_flood(target, count)",
                   [](std::string target, std::uint32_t count) {
                     // Outlives the call: records keep coming while the interpreter exits.
                     std::thread([target, count] {
                       // `target` and `count` are captured by value because the call's own
                       // parameters are gone while this loop runs.
                       for (std::uint32_t i = 0; i < count; ++i) {
                         orvik::log::info(target, "flood {}", i);
                         // Spreads the records out: a count of 5000 keeps the thread busy for at
                         // least one second.
                         std::this_thread::sleep_for(std::chrono::microseconds(200));
                       }
                     }).detach();
                   }>("Writes Info records from a detached thread."),
  };
}

// The coroutines take their parameters by value, so the values live in the coroutine frame. A
// reference could dangle once the starting call has returned.
py::FunctionTable awaitable_functions() {
  return {
      py::awaitable<"async_value(value)",
                    [](std::int64_t v) -> asio::awaitable<std::int64_t> { co_return v * 2; }>(
          "Resolves to twice the value."),
      py::awaitable<"async_nothing()", []() -> asio::awaitable<void> { co_return; }>(
          "Resolves to an empty tuple."),
      py::awaitable<"async_error(message)",
                    [](std::string m) -> asio::awaitable<py::PyResult<int>> {
                      // The error is returned as a value, whereas `async_fault` throws, so the two
                      // take different routes out of the task.
                      co_return py::runtime_error(m);
                    }>("Resolves to RuntimeError."),
      py::awaitable<"async_fault(message)",
                    [](std::string m) -> asio::awaitable<int> {
                      throw std::logic_error(m);
                      // Never reached, but it makes the lambda a coroutine. Without it the throw
                      // would happen in the call itself and not when the task runs.
                      co_return 0;
                    }>("Stops on an internal fault."),
      py::awaitable<"async_sleep(ms)",
                    [](std::uint32_t ms) -> asio::awaitable<bool> {
                      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
                      co_await t.async_wait(asio::use_awaitable);
                      // Comes after the wait, so a sleep that is cancelled and throws there is not
                      // counted.
                      g_sleep_finished.fetch_add(1);
                      co_return true;
                    }>("Sleeps, then counts a finished sleep and resolves to True."),
      py::function<"sleeps_finished()", [] { return g_sleep_finished.load(); }>(
          "How many async_sleep calls ran past their sleep."),
      py::awaitable<"async_dict(n)",
                    [](std::uint32_t n) -> asio::awaitable<py::PyResult<py::Ref>> {
                      // Built in the task with the GIL taken, as query results are.
                      py::Gil gil;
                      // Keep this body free of `co_await` from here on: the GIL belongs to the
                      // thread that took it, and a suspended coroutine may resume on another.
                      if (!gil) co_return py::runtime_error("interpreter exiting");
                      py::Ref d = py::Ref::steal(PyDict_New());
                      for (std::uint32_t i = 0; i < n; ++i) {
                        py::Ref v = py::Ref::steal(PyLong_FromUnsignedLong(i * i));
                        // The dict takes its own references to key and value, so `v` still
                        // releases its own at the end of each pass. For n = 3 the result is {"0":
                        // 0, "1": 1, "2": 4}; for 0 it is an empty dict.
                        PyDict_SetItemString(d.get(), std::to_string(i).c_str(), v.get());
                      }
                      co_return d;
                    }>("Resolves to {str(i): i*i}."),
      py::awaitable<"async_texts(values)",
                    [](std::vector<std::string> v) -> asio::awaitable<std::vector<std::string>> {
                      co_return v;
                    }>("Resolves to the texts."),
  };
}

// Runs during import on the already created module object. The first step that fails returns -1
// and the import fails with that step's error. Only `Holder` becomes a module attribute.
int exec_module(PyObject* module) {
  py::GilHeld held;
  if (py::install_logging_bridge() < 0) return -1;
  if (py::add_class<Holder>(module) < 0) return -1;
  if (py::add_functions(module, conversion_functions()) < 0) return -1;
  if (py::add_functions(module, awaitable_functions()) < 0) return -1;
  // The two fault types are reachable for the tests only through this module.
  if (PyModule_AddObject(module, "InternalFault", py::Ref::borrow(py::fault_exception()).release()) < 0) return -1;
  // `PyModule_AddObject` takes over a reference on success, so `borrow` makes one for it and
  // `release` gives it up without a decrement.
  if (PyModule_AddObject(module, "AsyncInternalFault", py::Ref::borrow(py::async_fault_exception()).release()) < 0)
    return -1;
  // Its result is the result of the whole slot, so a failure here fails the import as well.
  return py::install_exit_hook();
}

// The zero entry ends the table; the interpreter reads slots until it finds it.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
// A state size of 0 means no per-module storage; shared data such as `g_sleep_finished` is global
// to the process. The method table is null because `exec_module` adds the functions.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "orvik_binding_test", "Tests of the binding layer", 0, nullptr,
                   slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition, not a finished module: the interpreter creates the module from it and
// then runs the exec slot. The part of the name after `PyInit_` must match the module name being
// imported.
PyMODINIT_FUNC PyInit_orvik_binding_test(void) { return PyModuleDef_Init(&def); }

// Calling Python from C++: the one call helper (converted arguments, GIL held) and the
// callback-call helper that SDK threads use, which logs instead of passing errors on.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "log/lock_check.hpp"
#include "python/binding/cast.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"

namespace orvik::python {

// Calls `callable` with C++ arguments converted as results are (GIL held).
// An empty Ref means the call (or a conversion) raised; the Python error is still set.
template <typename... A>
Ref call(PyObject* callable, A&&... args) {
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(A)));
  if (!tuple) return {};
  Py_ssize_t i = 0;
  bool ok = true;
  ((ok = ok && [&] {
     PyObject* o = to_python(std::forward<A>(args));
     if (o == nullptr) return false;
     PyTuple_SetItem(tuple.get(), i++, o);  // steals o
     return true;
   }()),
   ...);
  (void)i;
  if (!ok) return {};
  // Python code drops and takes the GIL; a thread that the interpreter ends meanwhile (a
  // callback still running when a signal ended the exit's wait) parks here.
  return Ref::steal(ending_parks([&] { return PyObject_CallObject(callable, tuple.get()); }));
}

// Takes the Python error currently set and gives "TypeName: text" (GIL held); for the log
// lines of callbacks that must not pass an exception on.
std::string take_error_text();

// A registered Python callback raised: logs at Error, target orvik_sdk::python::callbacks,
// "Error calling {name}: {TypeName: text}" and clears the error (GIL held).
void log_callback_error(std::string_view name);

// Calls a registered callback of kind `kind` from an SDK thread: takes the GIL, calls it with
// the converted arguments, and hands what it raises to `report` (GIL held, the error still
// set; `report` must clear it, as take_error_text() does). Nothing happens once the
// interpreter has begun to exit; a call already running is waited for by the exit, which
// names `kind` when it waits long. Every SDK-thread call into Python goes through here.
template <typename Report, typename... A>
void call_callback_with(std::string_view kind, Report&& report, const Ref& callable, A&&... args) {
  log::expect_no_registry_lock("a user callback was called");
  Gil gil;
  if (!gil) return;
  RunningCallback running(kind);
  if (call(callable.get(), std::forward<A>(args)...)) return;
  std::forward<Report>(report)();
}

// The same with the callbacks' own log line ("Error calling {name}: ...").
template <typename... A>
void call_callback(std::string_view name, const Ref& callable, A&&... args) {
  call_callback_with(name, [name] { log_callback_error(name); }, callable, std::forward<A>(args)...);
}

// obj.name(args...) with the GIL held: the attribute is looked up, then called through call().
template <typename... A>
Ref call_method(PyObject* obj, const char* name, A&&... args) {
  Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!method) return {};
  return call(method.get(), std::forward<A>(args)...);
}

}  // namespace orvik::python

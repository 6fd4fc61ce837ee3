// Python exceptions as values: the Error a body returns in a PyResult, the built-in error
// makers, and the two fault exceptions for C++ faults.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "common/result.hpp"
#include "python/binding/ref.hpp"

namespace orvik::python {

// A Python exception to raise: a built-in type and a text, or a fetched exception object.
struct Error {
  PyObject* type = nullptr;  // borrowed built-in exception type
  std::string message;
  Ref exception;             // when set, this object is raised

  // Takes the Python error currently set (GIL held); a missing one becomes a SystemError.
  static Error fetch();
  // Raises it on the calling thread (GIL held).
  void raise() const;
  // The exception object (GIL held); nullptr with an error set if it cannot be built.
  Ref to_exception() const;
};

template <typename T>
using PyResult = Result<T, Error>;

inline Err<Error> make_error(PyObject* type, std::string message) {
  return Err<Error>{Error{type, std::move(message), Ref{}}};
}
inline Err<Error> value_error(std::string m) { return make_error(PyExc_ValueError, std::move(m)); }
inline Err<Error> runtime_error(std::string m) { return make_error(PyExc_RuntimeError, std::move(m)); }
inline Err<Error> type_error(std::string m) { return make_error(PyExc_TypeError, std::move(m)); }
inline Err<Error> overflow_error(std::string m) { return make_error(PyExc_OverflowError, std::move(m)); }
inline Err<Error> python_error() { return Err<Error>{Error::fetch()}; }

// The two fault exceptions (created on first use, never module attributes):
// BaseException-derived for plain calls, Exception-derived for awaitables.
PyObject* fault_exception();
PyObject* async_fault_exception();
// Sets the plain-call fault exception with `message`.
void raise_fault(const std::string& message);
// Sets the borrow error ("Already mutably borrowed" / "Already borrowed").
void raise_borrow_error(bool mutable_borrow_running);

}  // namespace orvik::python

// Owned references to Python objects (no bare Py_DECREF in bodies) and the few read-only
// helpers that describe an object for a log line.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

namespace orvik::python {

// Owns one reference. Copying needs the GIL; releasing on a thread without it takes the GIL
// (or leaks when the interpreter is exiting).
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  static Ref none() { return borrow(Py_None); }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset();
  explicit operator bool() const { return p_ != nullptr; }
  bool is_none() const { return p_ == Py_None; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Module attribute lookup with the GIL held: `import(name).attr` (new reference or error set).
Ref import_attr(const char* module, const char* attr);
// type(obj).__name__ (never fails; "?" when it cannot be read).
std::string type_name(PyObject* obj);
// str(obj), or "<unprintable>" (never fails, clears the error).
std::string str_of(PyObject* obj);
// "TypeName: text" of a Python exception object ("TypeName: <exception str() failed>" when
// its str() raises).
std::string describe_exception(PyObject* exc);

}  // namespace orvik::python

/*
 * Releases owned Python references from whichever thread drops them, and turns Python objects into
 * text for messages. A release looks at the thread's GIL depth and takes the lock only when that
 * thread is not marked as holding it. The text helpers take no lock, so their caller must hold the
 * GIL; they clear errors raised while reading an object and return a fixed placeholder instead.
 */
#include "python/binding/ref.hpp"

#include "python/binding/gil.hpp"

namespace orvik::python {

void Ref::reset() {
  // The member is emptied before the decref, because a finaliser can run Python code that reaches
  // this Ref again.
  PyObject* p = std::exchange(p_, nullptr);
  if (p == nullptr) return;
  if (detail::t_gil_depth > 0) {
    Py_DECREF(p);
    return;
  }
  Gil gil;
  if (gil) Py_DECREF(p);
  // Otherwise the interpreter is exiting: the object is left to the process's end.
}

Ref import_attr(const char* module, const char* attr) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return {};
  return Ref::steal(PyObject_GetAttrString(mod.get(), attr));
}

std::string type_name(PyObject* obj) {
  if (obj == nullptr) return "NULL";
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  // Built with the explicit length, so a NUL character inside the name does not cut it short.
  return std::string(s, static_cast<std::size_t>(n));
}

std::string str_of(PyObject* obj) {
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

std::string describe_exception(PyObject* exc) {
  if (exc == nullptr) return "SystemError: error return without exception set";
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return type_name(exc) + ": <exception str() failed>";
  }
  return type_name(exc) + ": " + std::string(s, static_cast<std::size_t>(n));
}

}  // namespace orvik::python

#include "python/binding/error.hpp"

#include "python/binding/cast.hpp"

namespace orvik::python {

Error Error::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return Error{PyExc_SystemError, "error return without exception set", Ref{}};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Error{nullptr, {}, Ref::steal(value)};
}

void Error::raise() const {
  if (exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return;
  }
  PyErr_SetString(type != nullptr ? type : PyExc_RuntimeError, message.c_str());
}

Ref Error::to_exception() const {
  if (exception) return exception;
  Ref text = Ref::steal(to_python(message));
  if (!text) return {};
  return Ref::steal(
      PyObject_CallFunctionObjArgs(type != nullptr ? type : PyExc_RuntimeError, text.get(), nullptr));
}

namespace {

PyObject* make_exception_type(const char* name, PyObject* base, const char* doc) {
  return PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
}

}  // namespace

// The exception types are made once with the GIL held and kept for the process. No C++
// static guard: creating them may let another thread in, which would then block on the
// guard while holding the GIL.
PyObject* fault_exception() {
  static PyObject* type = nullptr;
  if (type == nullptr)
    type = make_exception_type(
        "orvik_sdk.InternalFault", PyExc_BaseException,
        "An internal fault stopped an SDK call. It derives from BaseException so that handlers "
        "for Exception do not swallow it.");
  return type;
}

PyObject* async_fault_exception() {
  static PyObject* type = nullptr;
  if (type == nullptr)
    type = make_exception_type("orvik_sdk.AsyncInternalFault", PyExc_Exception,
                               "An internal fault stopped an awaitable SDK operation; set on its future.");
  return type;
}

void raise_fault(const std::string& message) {
  PyObject* type = fault_exception();
  if (type == nullptr) return;  // the interpreter's error (no memory) is already set
  PyErr_SetString(type, message.c_str());
}

void raise_borrow_error(bool mutable_borrow_running) {
  PyErr_SetString(PyExc_RuntimeError,
                  mutable_borrow_running ? "Already mutably borrowed" : "Already borrowed");
}

}  // namespace orvik::python

/*
 * Converts Python strings, integers, bytes and sequences to C++ values and sets the Python errors
 * for arguments that do not fit. A loader returns true with its output filled, or false with an
 * error set; the error helpers return false so that a loader can return their result directly.
 * Integers are read here at 64 bits and narrowed by the header's templates. sequence_items hands
 * out raw item pointers, which stay usable only while the source object and the `keep` vector
 * live.
 */
#include "python/binding/cast.hpp"

namespace orvik::python {

bool conversion_error(PyObject* obj, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(obj).c_str(), target);
  return false;
}

// Goes by module and type name, so numpy's headers are not needed. Both names of its boolean type
// are accepted.
bool is_numpy_bool(PyObject* obj) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    // This only answers yes or no, so a failed lookup must not leave an error pending.
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
    return false;
  std::string name = type_name(obj);
  return name == "bool_" || name == "bool";
}

bool FromPy<std::string>::load(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return conversion_error(o, "str");
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, hence the copy. Passing the length keeps embedded NULs,
  // and text with no UTF-8 form, such as a lone surrogate, fails with the error set.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) return false;
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool load_i64(PyObject* o, long long& out) {
  if (PyLong_Check(o)) {  // the common case needs no new reference
    long long v = PyLong_AsLongLong(o);
    // -1 is both a valid value and the failure mark, so only a pending error tells them apart. No
    // error may be pending on entry, or a real -1 would be refused.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
  }
  // Accepts objects with __index__, such as numpy integers, but refuses floats: 3.0 is a
  // TypeError, not 3.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool load_u64(PyObject* o, unsigned long long& out) {
  if (PyLong_Check(o)) {
    // A negative int raises OverflowError here instead of wrapping round to a huge value.
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
  }
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// For values that fit 64 bits but not the target type, such as 300 for a std::uint8_t.
bool integer_overflow() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

bool sequence_items(PyObject* o, std::vector<PyObject*>& items, std::vector<Ref>& keep) {
  // A str is itself a Python sequence, so without this "abc" would be taken as three one-letter
  // items.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of values");
    return false;
  }
  if (PyList_Check(o)) {
    Py_ssize_t n = PyList_Size(o);
    items.reserve(static_cast<std::size_t>(n));
    keep.reserve(static_cast<std::size_t>(n));
    // Converting an item may run Python code (__index__, __float__) that shrinks the
    // list, so such items are held; exact ints, floats and strs run none.
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(o, i);
      if (item == nullptr) return false;
      if (!PyLong_CheckExact(item) && !PyFloat_CheckExact(item) && !PyUnicode_CheckExact(item))
        keep.push_back(Ref::borrow(item));
      items.push_back(item);
    }
    return true;
  }
  if (PyTuple_Check(o)) {
    // A tuple cannot change, so its items live as long as it does and `keep` stays empty.
    Py_ssize_t n = PyTuple_Size(o);
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyTuple_GetItem(o, i));
    return true;
  }
  if (!PySequence_Check(o)) return conversion_error(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  items.reserve(static_cast<std::size_t>(n));
  keep.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    // PySequence_GetItem gives a new reference, perhaps the only one, so `keep` must own it. The
    // raw pointer is stored first because the move empties `item`.
    items.push_back(item.get());
    keep.push_back(std::move(item));
  }
  return true;
}

bool FromPy<Bytes>::load(PyObject* o, Bytes& out) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
    out.data.assign(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
    return true;
  }
  if (PyByteArray_Check(o)) {
    const char* data = PyByteArray_AsString(o);
    Py_ssize_t n = PyByteArray_Size(o);
    // Copied at once, as a later resize of the bytearray could move its buffer.
    out.data.assign(reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + n);
    return true;
  }
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as bytes");
    return false;
  }
  // Any other sequence is read as integers from 0 to 255: [1, 255] gives two bytes, while [256]
  // fails with OverflowError.
  std::vector<PyObject*> items;
  std::vector<Ref> keep;
  if (!sequence_items(o, items, keep)) return false;
  out.data.clear();
  out.data.reserve(items.size());
  for (PyObject* item : items) {
    std::uint8_t b = 0;
    if (!FromPy<std::uint8_t>::load(item, b)) return false;
    out.data.push_back(b);
  }
  return true;
}

bool tuple_length_error(PyObject* o, std::size_t expected, std::size_t got) {
  PyErr_Format(PyExc_ValueError, "expected a sequence of %zu items, got %zu", expected, got);
  return false;
}

bool exact_tuple_length_error(std::size_t expected, Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "expected tuple of length %zu, but got tuple of length %zd", expected, got);
  return false;
}

bool class_argument_error(PyObject* obj, const char* class_name) {
  // None is named as a value, not by its type.
  if (obj == Py_None)
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
  else
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name(obj).c_str(),
                 class_name);
  return false;
}

}  // namespace orvik::python

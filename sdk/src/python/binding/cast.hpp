// Every conversion between Python values and C++ values: FromPy for arguments, ToPy for
// results and call arguments, and the small builders for dict results.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding/error.hpp"
#include "python/binding/ref.hpp"

namespace orvik::python {

struct Bytes {
  std::vector<std::uint8_t> data;
};
struct Unit {};  // resolves to ()
template <typename T>
using Dict = std::vector<std::pair<std::string, T>>;  // a dict with keys in this order

template <typename T>
struct ClassTraits;  // specialised per class: `name` and `define(ClassDef<T>&)`

template <typename T>
concept PyClass = requires { ClassTraits<T>::name; };

template <typename T>
concept GcRecord = requires(const T& c, T& m, visitproc v, void* a) {
  { c.traverse(v, a) } -> std::convertible_to<int>;
  m.clear();
};

template <typename T>
struct FromPy;
template <typename T>
struct ToPy;

// Type name check used for numpy booleans.
bool is_numpy_bool(PyObject* obj);
// Sets TypeError "'{type}' object cannot be converted to '{target}'" and returns false.
bool conversion_error(PyObject* obj, const char* target);

template <>
struct FromPy<std::string> {
  static bool load(PyObject* o, std::string& out);
};
template <>
struct FromPy<bool> {
  static bool load(PyObject* o, bool& out) {
    if (o == Py_True || o == Py_False) {
      out = (o == Py_True);
      return true;
    }
    if (is_numpy_bool(o)) {
      int t = PyObject_IsTrue(o);
      if (t < 0) return false;
      out = t != 0;
      return true;
    }
    return conversion_error(o, "bool");
  }
};

bool load_i64(PyObject* o, long long& out);
bool load_u64(PyObject* o, unsigned long long& out);
bool integer_overflow();

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct FromPy<T> {
  static bool load(PyObject* o, T& out) {
    if constexpr (std::is_signed_v<T>) {
      long long v;
      if (!load_i64(o, v)) return false;
      if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
          v > static_cast<long long>(std::numeric_limits<T>::max()))
        return integer_overflow();
      out = static_cast<T>(v);
    } else {
      unsigned long long v;
      if (!load_u64(o, v)) return false;
      if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return integer_overflow();
      out = static_cast<T>(v);
    }
    return true;
  }
};
template <std::floating_point T>
struct FromPy<T> {
  static bool load(PyObject* o, T& out) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = static_cast<T>(v);
    return true;
  }
};
template <>
struct FromPy<Bytes> {
  static bool load(PyObject* o, Bytes& out);
};
template <>
struct FromPy<Ref> {
  static bool load(PyObject* o, Ref& out) {
    out = Ref::borrow(o);
    return true;
  }
};
template <typename T>
struct FromPy<std::optional<T>> {
  static bool load(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!FromPy<T>::load(o, v)) return false;
    out = std::move(v);
    return true;
  }
};

// Items of a sequence that is not a str (lists and tuples directly).
bool sequence_items(PyObject* o, std::vector<PyObject*>& items, std::vector<Ref>& keep);

template <typename T>
struct FromPy<std::vector<T>> {
  static bool load(PyObject* o, std::vector<T>& out) {
    // A list of exact ints, floats or strs (a window of samples): converting those runs no
    // Python code that could change the list, so it is read in place.
    if (PyList_CheckExact(o)) {
      const Py_ssize_t n = PyList_Size(o);
      out.clear();
      out.reserve(static_cast<std::size_t>(n));
      Py_ssize_t i = 0;
      for (; i < n; ++i) {
        PyObject* item = PyList_GetItem(o, i);
        if (!PyFloat_CheckExact(item) && !PyLong_CheckExact(item) && !PyUnicode_CheckExact(item)) break;
        T v{};
        if (!FromPy<T>::load(item, v)) return false;
        out.push_back(std::move(v));
      }
      if (i == n) return true;
    }
    std::vector<PyObject*> items;
    std::vector<Ref> keep;
    if (!sequence_items(o, items, keep)) return false;
    out.clear();
    out.reserve(items.size());
    for (PyObject* item : items) {
      T v{};
      if (!FromPy<T>::load(item, v)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
};

// A tuple parameter takes any sequence (not a str) of exactly that many items.
bool tuple_length_error(PyObject* o, std::size_t expected, std::size_t got);

template <typename... Ts>
struct FromPy<std::tuple<Ts...>> {
  static bool load(PyObject* o, std::tuple<Ts...>& out) {
    std::vector<PyObject*> items;
    std::vector<Ref> keep;
    if (!sequence_items(o, items, keep)) return false;
    if (items.size() != sizeof...(Ts)) return tuple_length_error(o, sizeof...(Ts), items.size());
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (FromPy<std::decay_t<Ts>>::load(items[I], std::get<I>(out)) && ...);
    }(std::index_sequence_for<Ts...>{});
  }
};

// An item that must be a tuple itself (not any sequence) of exactly that many items.
template <typename... Ts>
struct ExactTuple {
  std::tuple<Ts...> items;
};
// Sets ValueError "expected tuple of length {expected}, but got tuple of length {got}".
bool exact_tuple_length_error(std::size_t expected, Py_ssize_t got);

template <typename... Ts>
struct FromPy<ExactTuple<Ts...>> {
  static bool load(PyObject* o, ExactTuple<Ts...>& out) {
    if (!PyTuple_Check(o)) return conversion_error(o, "PyTuple");
    const Py_ssize_t n = PyTuple_Size(o);
    if (n != static_cast<Py_ssize_t>(sizeof...(Ts))) return exact_tuple_length_error(sizeof...(Ts), n);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (FromPy<Ts>::load(PyTuple_GetItem(o, I), std::get<I>(out.items)) && ...);
    }(std::index_sequence_for<Ts...>{});
  }
};

template <typename T>
T* instance(PyObject* obj);
bool class_argument_error(PyObject* obj, const char* class_name);

// A class parameter taken by value: a copy of the instance's record.
template <PyClass T>
struct FromPy<T> {
  static bool load(PyObject* o, T& out) {
    T* p = instance<T>(o);
    if (p == nullptr) return class_argument_error(o, ClassTraits<T>::name);
    out = *p;
    return true;
  }
};

// -- to Python (new reference, or nullptr with an error set)

template <>
struct ToPy<bool> {
  static PyObject* convert(bool v) { return PyBool_FromLong(v ? 1 : 0); }
};
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct ToPy<T> {
  static PyObject* convert(T v) {
    if constexpr (std::is_signed_v<T>)
      return PyLong_FromLongLong(static_cast<long long>(v));
    else
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  }
};
template <std::floating_point T>
struct ToPy<T> {
  static PyObject* convert(T v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};
template <>
struct ToPy<std::string> {
  // Device texts may carry invalid UTF-8: replaced, never an error.
  static PyObject* convert(const std::string& v) {
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
  }
};
template <>
struct ToPy<std::string_view> {
  static PyObject* convert(std::string_view v) {
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
  }
};
template <>
struct ToPy<Bytes> {
  static PyObject* convert(const Bytes& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data.data()),
                                     static_cast<Py_ssize_t>(v.data.size()));
  }
};
template <>
struct ToPy<Unit> {
  static PyObject* convert(Unit) { return PyTuple_New(0); }
};
template <>
struct ToPy<Ref> {
  static PyObject* convert(Ref v) {
    if (!v) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "empty reference returned");
      return nullptr;
    }
    return v.release();
  }
};
template <typename T>
struct ToPy<std::optional<T>> {
  static PyObject* convert(std::optional<T> v) {
    if (!v) return Ref::none().release();
    return ToPy<T>::convert(std::move(*v));
  }
};
template <typename T>
struct ToPy<std::vector<T>> {
  static PyObject* convert(std::vector<T> v) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyObject* item = ToPy<T>::convert(std::move(v[i]));
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return list.release();
  }
};
// A dict of text keys in the order the pairs come.
template <typename T, typename Pairs>
PyObject* dict_of_pairs(Pairs&& pairs) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (auto& [key, value] : pairs) {
    Ref item = Ref::steal(ToPy<T>::convert(std::move(value)));
    if (!item || PyDict_SetItemString(dict.get(), key.c_str(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}
template <typename T>
struct ToPy<std::vector<std::pair<std::string, T>>> {
  static PyObject* convert(std::vector<std::pair<std::string, T>> v) { return dict_of_pairs<T>(v); }
};
template <typename T>
struct ToPy<std::map<std::string, T>> {
  static PyObject* convert(std::map<std::string, T> v) { return dict_of_pairs<T>(v); }
};
template <typename... Ts>
struct ToPy<std::tuple<Ts...>> {
  static PyObject* convert(std::tuple<Ts...> v) {
    Ref tuple = Ref::steal(PyTuple_New(sizeof...(Ts)));
    if (!tuple) return nullptr;
    bool ok = true;
    Py_ssize_t i = 0;
    std::apply(
        [&](auto&... items) {
          ((ok = ok && [&] {
              PyObject* o = ToPy<std::decay_t<decltype(items)>>::convert(std::move(items));
              if (!o) return false;
              PyTuple_SetItem(tuple.get(), i++, o);
              return true;
            }()),
           ...);
        },
        v);
    return ok ? tuple.release() : nullptr;
  }
};

template <typename T>
Ref wrap(T value);
template <PyClass T>
struct ToPy<T> {
  static PyObject* convert(T v) { return wrap<T>(std::move(v)).release(); }
};

template <typename T>
PyObject* to_python(T&& v) {
  return ToPy<std::decay_t<T>>::convert(std::forward<T>(v));
}

// A fresh dict filled in insertion order, for results whose values differ in type; any
// failure leaves it empty (an error is set).
class DictBuilder {
 public:
  DictBuilder() : dict_(Ref::steal(PyDict_New())) {}
  // Takes a new reference (nullptr after a failed conversion empties the dict).
  DictBuilder& put(const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (dict_ && (!v || PyDict_SetItemString(dict_.get(), key, v.get()) < 0)) dict_ = Ref{};
    return *this;
  }
  // Converts `value` as a result is converted.
  template <typename T>
    requires(!std::is_convertible_v<T, PyObject*>)
  DictBuilder& put(const char* key, T&& value) {
    return put(key, to_python(std::forward<T>(value)));
  }
  Ref take() { return std::move(dict_); }

 private:
  Ref dict_;
};

}  // namespace orvik::python

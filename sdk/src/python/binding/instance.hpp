// The memory layout of instances of this layer's classes, lookup of a record in an object,
// and the shared / mutable borrow rule on it.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "python/binding/cast.hpp"
#include "python/binding/error.hpp"

namespace orvik::python {

// Shared / mutable borrow of class instances.
struct InstanceHeader {
  PyObject_HEAD
  int borrow;  // 0 free, >0 shared borrows, -1 mutably borrowed
};

template <typename T>
struct Instance {
  InstanceHeader head;
  alignas(T) unsigned char storage[sizeof(T)];
  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <typename T>
PyTypeObject* type_object();

template <typename T>
T* instance(PyObject* obj) {
  PyTypeObject* tp = type_object<T>();
  if (tp == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (obj == nullptr || !PyObject_TypeCheck(obj, tp)) return nullptr;
  return &reinterpret_cast<Instance<T>*>(obj)->value();
}

class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& o) noexcept : h_(std::exchange(o.h_, nullptr)), mut_(o.mut_) {}
  ~BorrowGuard() {
    if (!h_) return;
    if (mut_)
      h_->borrow = 0;
    else
      --h_->borrow;
  }
  bool acquire(PyObject* obj, bool mut) {
    auto* h = reinterpret_cast<InstanceHeader*>(obj);
    if (mut ? h->borrow != 0 : h->borrow < 0) {
      raise_borrow_error(h->borrow < 0);
      return false;
    }
    if (mut)
      h->borrow = -1;
    else
      ++h->borrow;
    h_ = h;
    mut_ = mut;
    return true;
  }

 private:
  InstanceHeader* h_ = nullptr;
  bool mut_ = false;
};

bool class_argument_error(PyObject* obj, const char* class_name);

}  // namespace orvik::python

// Classes of this layer: the ClassDef builder a ClassTraits specialisation fills, the type
// object made on first use, and making instances of it.
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/function.hpp"

namespace orvik::python {

// Leaves the fault exception set, so a caller only has to return null or an empty result.
void class_creation_failed(const char* class_name);
// "module.Name" in permanent storage.
const char* qualified_name(const char* module, const char* name);
// Never freed, because the interpreter keeps bare pointers to names and docs for as long as the
// type or function exists.
const char* permanent_text(std::string text);

template <typename T>
class ClassDef {
 public:
  ClassDef& doc(const char* text) {
    doc_ = text;
    return *this;
  }

  // Without this call new_ stays null and Python code cannot create instances; only wrap() can.
  template <Sig S, auto Body>
  ClassDef& constructor() {
    using P = typename BodyTraits<Body>::args;
    static_assert(S.param_count() == std::tuple_size_v<P>,
                  "the signature names as many parameters as the constructor takes");
    // Used for the docstring alone; construct() parses its own copy to carry the "__new__" display
    // name.
    ctor_sig_ = &signature_of<S>();
    new_ = [](PyTypeObject* type, PyObject* args, PyObject* kwargs) -> PyObject* {
      return construct<S, Body, P>(type, args, kwargs);
    };
    return *this;
  }

  // The null setter makes the attribute read-only. The definition keeps the doc pointer, so pass a
  // literal or other permanent text.
  template <Sig Name, auto Get>
  ClassDef& getter(const char* doc) {
    getsets_.push_back(PyGetSetDef{Name.text, &get_entry<Get>, nullptr, doc, nullptr});
    return *this;
  }

  // The setter's value type is taken from the second parameter of Set, the first being the record.
  template <Sig Name, auto Get, auto Set>
  ClassDef& property(const char* doc) {
    getsets_.push_back(PyGetSetDef{Name.text, &get_entry<Get>, &set_entry<Name, Set>, doc, nullptr});
    return *this;
  }

  template <Sig S, auto Body>
  ClassDef& method(const char* doc) {
    using A = typename BodyTraits<Body>::args;
    using First = std::tuple_element_t<0, A>;
    static_assert(std::is_same_v<std::decay_t<First>, T>, "a method's first parameter is the record");
    static_assert(S.param_count() + 1 == std::tuple_size_v<A>,
                  "the signature names the method's parameters after the record");
    constexpr bool mut = !std::is_const_v<std::remove_reference_t<First>>;
    const Signature& sig = method_signature<S, T>();
    sig.works_in_forked_child = true;  // reads or changes the instance's own record only
    if (sig.params.empty()) {
      methods_.push_back(*make_method_def(sig, doc, reinterpret_cast<PyCFunction>(method_noargs_entry<S, Body, mut>),
                                          METH_NOARGS));
    } else {
      methods_.push_back(*make_method_def(
          sig, doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_entry<S, Body, mut>)),
          METH_FASTCALL | METH_KEYWORDS));
    }
    return *this;
  }

  template <Sig S, auto Body>
  ClassDef& static_method(const char* doc) {
    static_assert(S.param_count() == std::tuple_size_v<typename BodyTraits<Body>::args>,
                  "the signature names as many parameters as the body takes");
    const Signature& sig = method_signature<S, T>();
    // METH_STATIC makes the interpreter pass null as self, so static_entry ignores it and no
    // record is borrowed.
    methods_.push_back(*make_method_def(
        sig, doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_entry<S, Body>)),
        METH_FASTCALL | METH_KEYWORDS | METH_STATIC));
    return *this;
  }

  template <Sig S, auto Body>
  ClassDef& awaitable_method(const char* doc) {
    using A = typename BodyTraits<Body>::args;
    using First = std::tuple_element_t<0, A>;
    static_assert(std::is_same_v<First, std::decay_t<First>> && std::is_constructible_v<First, const T&>,
                  "an awaitable method takes first its own copy of the record, or a value made from it");
    static_assert(S.param_count() + 1 == std::tuple_size_v<A>,
                  "the signature names the method's parameters after the record");
    const Signature& sig = method_signature<S, T>();
    methods_.push_back(*make_method_def(
        sig, doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_method_entry<S, Body>)),
        METH_FASTCALL | METH_KEYWORDS));
    return *this;
  }

  template <auto Fn>
  ClassDef& repr() {
    slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&text_entry<Fn>)});
    return *this;
  }
  template <auto Fn>
  ClassDef& str() {
    slots_.push_back({Py_tp_str, reinterpret_cast<void*>(&text_entry<Fn>)});
    return *this;
  }
  template <auto Fn>
  ClassDef& int_conversion() {
    slots_.push_back({Py_nb_int, reinterpret_cast<void*>(&unary_entry<Fn>)});
    return *this;
  }
  template <auto Fn>
  ClassDef& richcompare() {
    slots_.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&compare_entry<Fn>)});
    return *this;
  }
  // Any other type slot (Py_tp_hash, Py_nb_index, ...) given directly.
  ClassDef& slot(int id, void* fn) {
    // `fn` goes in unwrapped: it must have the exact C signature of the slot, and has to do its
    // own borrowing and keep C++ exceptions from reaching the interpreter.
    slots_.push_back({id, fn});
    return *this;
  }
  template <Sig Name, auto Make>
  ClassDef& constant() {
    // Only the recipe is stored. wrap<T>() needs the finished type, so Make runs later, from
    // add_constants().
    constants_.push_back({Name.text, [] { return wrap<T>(Make()); }});
    return *this;
  }

  // Creates the type object (nullptr with the fault exception set on failure).
  PyTypeObject* build() {
    const char* name = ClassTraits<T>::name;
    std::string doc;
    // The interpreter splits a docstring at "\n--\n\n": the part before it becomes the text
    // signature, the rest __doc__. For `Key(a)` and doc "A key." the text is "Key(a)\n--\n\nA
    // key.".
    if (ctor_sig_ != nullptr) doc = ctor_sig_->text + "\n--\n\n";
    doc += doc_;
    slots_.push_back({Py_tp_doc, const_cast<char*>(permanent_text(doc))});
    slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
    if (new_ != nullptr) slots_.push_back({Py_tp_new, reinterpret_cast<void*>(new_)});
    // A type flagged for garbage collection must have a traverse slot, so this condition has to
    // match the one that sets Py_TPFLAGS_HAVE_GC below.
    if constexpr (GcRecord<T>) {
      slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
      slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
    }
    // One extra, zeroed element ends the table: 3 methods give an array of 4. The type points into
    // this array, so it is not freed; the same holds for the getsets.
    auto* methods = new PyMethodDef[methods_.size() + 1]();
    std::copy(methods_.begin(), methods_.end(), methods);
    slots_.push_back({Py_tp_methods, methods});
    auto* getsets = new PyGetSetDef[getsets_.size() + 1]();
    std::copy(getsets_.begin(), getsets_.end(), getsets);
    slots_.push_back({Py_tp_getset, getsets});
    // The zero slot ends the list, so no slot may be added after it.
    slots_.push_back({0, nullptr});
    auto* slots = new PyType_Slot[slots_.size()];
    std::copy(slots_.begin(), slots_.end(), slots);
    unsigned flags = Py_TPFLAGS_DEFAULT;
    if constexpr (GcRecord<T>) flags |= Py_TPFLAGS_HAVE_GC;
    // Otherwise the type would inherit object's tp_new, and Python could make an instance whose
    // record was never constructed.
    if (new_ == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    const char* module = "orvik_sdk";
    // A ClassTraits specialisation may name another module; the member is optional.
    if constexpr (requires { ClassTraits<T>::module; }) module = ClassTraits<T>::module;
    // The basic size covers the whole Instance<T>, as the record lives inside the Python object
    // and not behind a pointer.
    auto* spec = new PyType_Spec{qualified_name(module, name), static_cast<int>(sizeof(Instance<T>)), 0,
                                 flags, slots};
    PyObject* type = PyType_FromSpec(spec);
    if (type == nullptr) {
      class_creation_failed(name);
      return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type);
  }

  // Class attributes that need the finished type (members of enum classes).
  bool add_constants(PyTypeObject* type) {
    // Stops at the first failure with the Python error set. The attribute holds its own reference,
    // so dropping `value` is right.
    for (auto& [name, make] : constants_) {
      Ref value = make();
      if (!value || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value.get()) < 0)
        return false;
    }
    return true;
  }

 private:
  template <Sig S, auto Body, typename P>
  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Constructors come through tp_new (tuple + dict): turn them into a fast call.
    GilHeld held;
    Py_ssize_t nargs = PyTuple_Size(args);
    std::vector<PyObject*> flat(static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    Ref kwnames;
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
      kwnames = Ref::steal(PyTuple_New(PyDict_Size(kwargs)));
      if (!kwnames) return nullptr;
      PyObject *key, *value;
      Py_ssize_t pos = 0, i = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SetItem(kwnames.get(), i++, key);
        flat.push_back(value);
      }
    }
    static const Signature sig = [] {
      Signature s = Signature::parse(S.text, "");
      s.display = std::string(ClassTraits<T>::name) + ".__new__()";
      s.works_in_forked_child = true;  // builds a record
      return s;
    }();
    // A subclass of ours is not supported, so `type` is always this class.
    (void)type;
    return call_plain<Body, void, false, P>(sig, nullptr, flat.data(), nargs, kwnames.get());
  }

  template <Sig S, auto Body, bool Mut>
  static PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using P = typename DropFirst<typename BodyTraits<Body>::args>::type;
    return call_plain<Body, T, Mut, P>(method_signature<S, T>(), self, args, nargs, kwnames);
  }
  template <Sig S, auto Body, bool Mut>
  static PyObject* method_noargs_entry(PyObject* self, PyObject*) {
    return method_entry<S, Body, Mut>(self, nullptr, 0, nullptr);
  }
  template <Sig S, auto Body>
  static PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using P = typename BodyTraits<Body>::args;
    return call_plain<Body, void, false, P>(method_signature<S, T>(), nullptr, args, nargs,
                                            kwnames);
  }
  template <Sig S, auto Body>
  static PyObject* await_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    using P = typename DropFirst<typename BodyTraits<Body>::args>::type;
    return call_awaitable<Body, T, P>(method_signature<S, T>(), self, args, nargs, kwnames);
  }

  template <auto Get>
  static PyObject* get_entry(PyObject* self, void*) {
    GilHeld held;
    try {
      // A shared borrow, held until the result has been converted, so Get may return a reference
      // into the record.
      BorrowGuard guard;
      if (!guard.acquire(self, false)) return nullptr;
      return plain_result(Get(std::as_const(reinterpret_cast<Instance<T>*>(self)->value())));
    } catch (const std::exception& e) {
      raise_fault(e.what());
    }
    return nullptr;
  }
  template <Sig Name, auto Set>
  static int set_entry(PyObject* self, PyObject* value, void*) {
    GilHeld held;
    // The interpreter calls the setter with a null value for `del obj.attr`.
    if (value == nullptr) {
      PyErr_Format(PyExc_AttributeError, "can't delete attribute '%s'", Name.text);
      return -1;
    }
    using V = std::decay_t<std::tuple_element_t<1, typename BodyTraits<Set>::args>>;
    try {
      V v{};
      // Converted before the record is borrowed: a bad value leaves the record untouched, and
      // Python code run by a conversion does not meet our exclusive borrow.
      if (!FromPy<V>::load(value, v)) return -1;
      BorrowGuard guard;
      if (!guard.acquire(self, true)) return -1;
      using R = typename BodyTraits<Set>::result;
      // A void setter cannot report failure except by throwing; any other returns a result whose
      // error is raised here.
      if constexpr (std::is_void_v<R>) {
        Set(reinterpret_cast<Instance<T>*>(self)->value(), std::move(v));
      } else {
        auto r = Set(reinterpret_cast<Instance<T>*>(self)->value(), std::move(v));
        if (!r.ok()) {
          r.error().raise();
          return -1;
        }
      }
      return 0;
    } catch (const std::exception& e) {
      raise_fault(e.what());
    }
    return -1;
  }
  template <auto Fn>
  static PyObject* text_entry(PyObject* self) {
    GilHeld held;
    try {
      BorrowGuard guard;
      if (!guard.acquire(self, false)) return nullptr;
      // The std::string copy lets Fn return any text type that converts to one, such as a string
      // literal.
      return plain_result(std::string(Fn(std::as_const(reinterpret_cast<Instance<T>*>(self)->value()))));
    } catch (const std::exception& e) {
      raise_fault(e.what());
    }
    return nullptr;
  }
  template <auto Fn>
  static PyObject* unary_entry(PyObject* self) {
    GilHeld held;
    try {
      return plain_result(Fn(std::as_const(reinterpret_cast<Instance<T>*>(self)->value())));
    } catch (const std::exception& e) {
      raise_fault(e.what());
    }
    return nullptr;
  }
  template <auto Fn>
  static PyObject* compare_entry(PyObject* self, PyObject* other, int op) {
    GilHeld held;
    try {
      T* me = instance<T>(self);
      // NotImplemented lets the interpreter try the other operand. The slot must return a new
      // reference, hence borrow and release.
      if (me == nullptr) return Ref::borrow(Py_NotImplemented).release();
      // `other` is passed as it came and may be of any type, so Fn has to check it; `op` is one of
      // Py_LT to Py_GE.
      return plain_result(Fn(std::as_const(*me), other, op));
    } catch (const std::exception& e) {
      raise_fault(e.what());
    }
    return nullptr;
  }

  static void dealloc(PyObject* self) {
    GilHeld held;
    PyTypeObject* tp = Py_TYPE(self);
    // Must come before the destructor, or a collection could traverse a half-destroyed record.
    if constexpr (GcRecord<T>) PyObject_GC_UnTrack(self);
    // The record was built by placement new in wrap(), so its destructor has to be called by hand.
    reinterpret_cast<Instance<T>*>(self)->value().~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    // Each instance of a heap type owns a reference to its type. It is dropped last, as freeing
    // the object still needs the type.
    Py_DECREF(tp);
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    if constexpr (GcRecord<T>) {
      // The collector must see the instance's reference to its heap type, or cycles through the
      // type are never found.
      Py_VISIT(Py_TYPE(self));
      return std::as_const(reinterpret_cast<Instance<T>*>(self)->value()).traverse(visit, arg);
    }
    return 0;
  }
  static int clear(PyObject* self) {
    GilHeld held;
    if constexpr (GcRecord<T>) reinterpret_cast<Instance<T>*>(self)->value().clear();
    return 0;
  }

  const char* doc_ = "";
  const Signature* ctor_sig_ = nullptr;
  newfunc new_ = nullptr;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getsets_;
  std::vector<std::pair<const char*, Ref (*)()>> constants_;
};

// The type object of T, created on first use and kept for the process.
// nullptr with the fault exception set when creation failed (a later call tries again).
template <typename T>
PyTypeObject* type_object() {
  // Constant-initialised, so there is no static guard on which a thread could block while holding
  // the GIL.
  static std::atomic<PyTypeObject*> cached{nullptr};
  if (PyTypeObject* t = cached.load(std::memory_order_acquire)) return t;
  // Creation runs with the GIL held, which serialises it.
  ClassDef<T> def;
  ClassTraits<T>::define(def);
  PyTypeObject* type = def.build();
  if (type == nullptr) return nullptr;
  // Building may let another thread in (the GIL can be released by a collection), which
  // may have finished the same type first: every instance must share one type object.
  PyTypeObject* expected = nullptr;
  // The loser gets the winner's type through `expected`: if A and B both build, and A stores
  // first, B returns A's type and drops its own from use.
  if (!cached.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) return expected;
  // Runs after the type is published, because each constant calls wrap<T>(), which calls
  // type_object<T>() again and must find the cached type instead of building another.
  if (!def.add_constants(type)) {
    Ref keep = Error::fetch().to_exception();
    class_creation_failed(ClassTraits<T>::name);
    return nullptr;
  }
  return type;
}

// A new instance of T holding `value` (GIL held); empty Ref with an error set on failure.
template <typename T>
Ref wrap(T value) {
  PyTypeObject* tp = type_object<T>();
  if (tp == nullptr) return {};
  // Allocates directly, without tp_new, so it also works for classes that Python code may not
  // instantiate.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (obj == nullptr) return {};
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  inst->head.borrow = 0;
  // The allocator returns raw zeroed memory, so the record is constructed in place. From here
  // dealloc() is responsible for destroying it.
  new (inst->storage) T(std::move(value));
  return Ref::steal(obj);
}

// Adds the class to the module under its name (creating the type object).
template <typename T>
int add_class(PyObject* module) {
  PyTypeObject* tp = type_object<T>();
  if (tp == nullptr) return -1;
  // The module gets its own reference, as the cached pointer must stay valid even if the attribute
  // is deleted.
  Py_INCREF(tp);
  if (PyModule_AddObject(module, ClassTraits<T>::name, reinterpret_cast<PyObject*>(tp)) < 0) {
    // PyModule_AddObject takes the reference only on success.
    Py_DECREF(tp);
    return -1;
  }
  return 0;
}

}  // namespace orvik::python

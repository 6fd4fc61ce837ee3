// The binding layer: everything between CPython's limited API and the SDK's C++ code.
// Module functions, classes and awaitables are declared in tables; extraction, conversion,
// error texts and delivery live here once.
//
// ============================================================================================
// HOW TO USE THIS LAYER (read this, not the implementation)
// ============================================================================================
//
// 1. A table of module functions. Each area writes one file in sdk/src/python/ with one
//    provider returning its table, and adds one line to sdk/src/module.cpp:
//
//      #include "python/binding.hpp"
//      namespace orvik::python {
//      FunctionTable device_name_functions() {
//        return {
//            function<"get_device_name(device_id)", get_device_name_body>("Returns the name."),
//            awaitable<"get_product_id(device_id)", get_product_id_body>("Asks the headset."),
//        };
//      }
//      }
//
//    The first template argument is the text signature exactly as Python shows it; the
//    parameter names in it are the Python names (keywords) of the body's parameters, in the
//    same order. "name()" gives a function without parameters (METH_NOARGS). A parameter
//    written "p=None" (or "p=0", "p=1024") may be left out; its C++ type is then either
//    std::optional<X> (left out or None -> nullopt) or an arithmetic type whose default is
//    parsed from the text ("=0"). std::optional<X> always accepts None, also when required.
//    The docstring becomes "name(sig)\n--\n\n<doc>".
//
// 2. A plain body: any function or captureless lambda (a lambda can be written in place).
//      Parameter types: std::string, bool, any integer type (OverflowError out of range),
//      double, Bytes (bytes, bytearray or a sequence of ints 0..255; never str),
//      std::vector<X> (any sequence but str), std::tuple<X...> (a sequence of exactly that
//      length, else ValueError), std::optional<X>, Ref (any object, held), PyObject*
//      (borrowed, plain bodies only), const C& / C& for a class C of this layer (shared /
//      mutable borrow), or C by value (a copy of the instance's record).
//      The number of names in the signature is checked against the body at compile time.
//      Return types: void (-> None), bool, integers, double, std::string, Bytes,
//      std::vector<X> (-> list), std::optional<X> (nullopt -> None), std::tuple<...>,
//      Dict<X> (ordered dict with text keys), Unit (-> ()), Ref, a class C (-> new instance),
//      or PyResult<X> for any of these: `return value_error("text");` raises ValueError,
//      also runtime_error / type_error / overflow_error / python_error() (the Python error
//      currently set, e.g. after a failed Python call).
//      An argument error raises before the body runs (TypeError "argument 'x': ...",
//      OverflowError for an integer out of range).
//      A C++ exception escaping the body is an internal fault: it raises the BaseException-
//      derived fault exception with the exception's message.
//      The body runs with the GIL held. To wait for an SDK lock under which other threads
//      log or call Python, release the GIL around it:
//          without_gil([&] { feed_device_data(id, data); });
//      (the lock is taken and released inside the lambda, so the GIL is given up while
//      waiting for it and while holding it).
//
// 3. An awaitable body: a coroutine `asio::awaitable<R> body(Params...)` with the same
//    parameter and result types (not C& / PyObject*). Arguments are extracted on the
//    caller's thread (errors raise there, before any future exists); the call needs a
//    running asyncio loop (else RuntimeError) and returns an asyncio future. The body runs
//    on the bridge runtime's workers WITHOUT the GIL; take it with `Gil gil;` only to build
//    Python values or call Python (check `if (!gil)`: false while the interpreter exits).
//    Never keep a Gil across a co_await: the coroutine may resume on another thread.
//    R = void or Unit resolves to (); PyResult errors become the future's exception; a C++
//    exception becomes the Exception-derived fault exception. Cancelling the future emits
//    terminal cancellation on the task (asio timers and every op that honours the
//    cancellation slot end with operation_aborted); whatever the body does after that is
//    never delivered.
//
// 4. A class: specialise ClassTraits for the C++ record (in a header if other files wrap it):
//
//      struct KeyConfigRecord { std::uint32_t single_tap = 0; ... };
//      template <> struct orvik::python::ClassTraits<KeyConfigRecord> {
//        static constexpr const char* name = "KeyConfig";  // orvik_sdk.KeyConfig
//        // optional: static constexpr const char* module = "other";  (default "orvik_sdk")
//        static void define(ClassDef<KeyConfigRecord>& c) {
//          c.doc("Key configuration.")
//           .constructor<"KeyConfig(single_tap=0)", [](std::uint32_t s) {
//              return KeyConfigRecord{s}; }>()
//           .getter<"single_tap", [](const KeyConfigRecord& k) { return k.single_tap; }>("doc")
//           .property<"slide_mode", getter_fn, setter_fn>("doc")   // setter(T&, V)
//           .method<"has_valid_hr($self)", body>("doc")             // body(const T&, ...)
//           .static_method<"receive_data(id, data)", body>("doc")
//           .awaitable_method<"start_dfu($self, a, b)", coro>("doc") // coro(T copy, ...)
//           .repr<fn>().str<fn>()                                    // fn(const T&) -> string
//           .int_conversion<fn>()                                    // fn(const T&) -> integer
//           .richcompare<fn>()               // fn(const T&, PyObject* other, int op) -> Ref
//           .constant<"Medium", fn>()        // class attribute: fn() -> T, made once
//           .slot(Py_tp_hash, (void*)fn);    // any other type slot, given raw
//        }
//      };
//
//    Without a constructor the class cannot be instantiated from Python. A record that holds
//    Python references must have `int traverse(visitproc, void*) const` and `void clear()`;
//    the class then takes part in cyclic GC. add_class<T>(module) adds it to the module;
//    wrap(T) (or just returning T from a body) makes an instance, creating the type on first
//    use; instance<T>(obj) gives the record of an instance (nullptr if it is not one).
//
// 5. Calling Python from a runtime thread (callbacks, write functions):
//        Gil gil;
//        if (!gil) return;                        // interpreter exiting: skip the call
//        Ref r = call(fn.get(), device_id, Bytes{chunk});
//        if (!r) log::error(target, "... error: {}", take_error_text());
//    Ref (and a Ref inside any record) may be released on any thread: it takes the GIL
//    itself when the thread does not hold it.
//
// 6. Never keep a Ref in a static or global object (it would be released after the
//    interpreter is gone): use `static Ref* cache = new Ref(...)` (leaked) instead.
// ============================================================================================
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "log/lock_check.hpp"

namespace orvik::python {

// ---------------------------------------------------------------------------------------------
// Interpreter lock

namespace detail {
extern std::atomic<bool> g_exiting;
extern std::atomic<int> g_inflight;
// The thread that ran the exit hook: it finalises the interpreter and may still use Python.
extern std::atomic<std::thread::id> g_exit_thread;
extern thread_local int t_gil_depth;
}  // namespace detail

// False once the interpreter has begun to exit: no runtime thread may enter Python then.
inline bool interpreter_alive() { return !detail::g_exiting.load(std::memory_order_seq_cst); }

// Takes the GIL on any thread. Refuses (converts to false) while the interpreter exits,
// so callers skip their Python work instead of crashing the process.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
  bool nested_ = false;
};

// Marks the calling thread as holding the GIL (entry points called by the interpreter).
class GilHeld {
 public:
  GilHeld() { ++detail::t_gil_depth; }
  ~GilHeld() { --detail::t_gil_depth; }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;
};

// Gives the GIL up for a scope on a thread that holds it.
class ReleaseGil {
 public:
  ReleaseGil();
  ~ReleaseGil();
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* saved_;
  int depth_;
};

template <typename F>
decltype(auto) without_gil(F&& f) {
  ReleaseGil released;
  return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------------------------
// Owned references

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

// ---------------------------------------------------------------------------------------------
// Errors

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

// ---------------------------------------------------------------------------------------------
// Value types of the conversions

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
template <typename T>
struct ToPy<std::vector<std::pair<std::string, T>>> {
  static PyObject* convert(std::vector<std::pair<std::string, T>> v) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (auto& [key, value] : v) {
      Ref item = Ref::steal(ToPy<T>::convert(std::move(value)));
      if (!item || PyDict_SetItemString(dict.get(), key.c_str(), item.get()) < 0) return nullptr;
    }
    return dict.release();
  }
};
template <typename T>
struct ToPy<std::map<std::string, T>> {
  static PyObject* convert(std::map<std::string, T> v) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (auto& [key, value] : v) {
      Ref item = Ref::steal(ToPy<T>::convert(std::move(value)));
      if (!item || PyDict_SetItemString(dict.get(), key.c_str(), item.get()) < 0) return nullptr;
    }
    return dict.release();
  }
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
  if (!ok) return {};
  return Ref::steal(PyObject_CallObject(callable, tuple.get()));
}

// Takes the Python error currently set and gives "TypeName: text" (GIL held); for the log
// lines of callbacks that must not pass an exception on.
std::string take_error_text();

// A registered Python callback raised: logs at Error, target orvik_sdk::python::callbacks,
// "Error calling {name}: {TypeName: text}" and clears the error (GIL held).
void log_callback_error(std::string_view name);

// Calls a registered callback from an SDK thread: takes the GIL, calls it with the converted
// arguments, and logs (never passes on) what it raises. Nothing happens while the
// interpreter exits.
template <typename... A>
void call_callback(std::string_view name, const Ref& callable, A&&... args) {
  log::expect_no_registry_lock("a user callback was called");
  Gil gil;
  if (!gil) return;
  if (call(callable.get(), std::forward<A>(args)...)) return;
  log_callback_error(name);
}

// ---------------------------------------------------------------------------------------------
// Signatures and argument extraction

template <std::size_t N>
struct Sig {
  char text[N];
  constexpr Sig(const char (&s)[N]) { std::copy_n(s, N, text); }

  // Parameters named between the parentheses, "$self" not counted (checked at compile time
  // against the body's parameters).
  constexpr std::size_t param_count() const {
    std::size_t open = 0;
    while (open < N && text[open] != '(') ++open;
    std::size_t count = 0;
    bool in_name = false, is_self = false;
    for (std::size_t i = open + 1; i < N && text[i] != ')' && text[i] != '\0'; ++i) {
      char c = text[i];
      if (c == ',') {
        in_name = false;
        continue;
      }
      if (c == ' ' || in_name) continue;
      in_name = true;
      is_self = c == '$';
      if (!is_self) ++count;
    }
    return count;
  }
};

struct Param {
  std::string name;
  bool optional = false;     // has a default
  std::string default_text;  // "None", "0", ...
};

struct Signature {
  std::string name;     // function or method name
  std::string display;  // "f()" or "Class.f()"
  std::string text;     // the signature line, as the docstring starts
  std::vector<Param> params;
  std::size_t required = 0;
  bool has_self = false;

  // `text` is "name(a, b=None)" or "name($self, a)"; `owner` the class name or empty.
  static Signature parse(std::string_view text, std::string_view owner);
  // The interned Python text of parameter i (GIL held; may be nullptr without memory).
  PyObject* param_object(std::size_t i) const;

 private:
  mutable std::vector<PyObject*> interned_;
};

// Fills `slots` (borrowed, nullptr for left out) from a fast call; raises TypeError on failure.
bool extract_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** slots);
// Re-raises a TypeError of a conversion as "argument '{name}': {text}".
void prefix_argument_error(const std::string& name);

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

// Holds one converted argument until the body has run.
template <typename P>
struct Arg {
  using V = std::decay_t<P>;
  V value{};
  bool load(PyObject* o, const Param& param) {
    if (o == nullptr) return load_default(param);
    return FromPy<V>::load(o, value);
  }
  bool load_default(const Param& param) {
    if constexpr (requires { typename V::value_type; V{}.has_value(); }) {
      value.reset();
      return true;
    } else if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
      const std::string& t = param.default_text;
      auto r = std::from_chars(t.data(), t.data() + t.size(), value);
      if (r.ec == std::errc{}) return true;
      PyErr_SetString(PyExc_SystemError, "unparsable default value");
      return false;
    } else if constexpr (std::is_same_v<V, bool>) {
      value = param.default_text == "True";
      return true;
    } else if constexpr (std::is_same_v<V, Ref>) {
      value = Ref::none();
      return true;
    } else {
      PyErr_SetString(PyExc_SystemError, "parameter has a default its type cannot take");
      return false;
    }
  }
  V&& get() { return std::move(value); }
};

template <PyClass T>
struct Arg<const T&> {
  T* ptr = nullptr;
  BorrowGuard guard;
  bool load(PyObject* o, const Param&) {
    ptr = instance<T>(o);
    if (ptr == nullptr) return class_argument_error(o, ClassTraits<T>::name);
    return guard.acquire(o, false);
  }
  const T& get() { return *ptr; }
};
template <PyClass T>
struct Arg<T&> {
  T* ptr = nullptr;
  BorrowGuard guard;
  bool load(PyObject* o, const Param&) {
    ptr = instance<T>(o);
    if (ptr == nullptr) return class_argument_error(o, ClassTraits<T>::name);
    return guard.acquire(o, true);
  }
  T& get() { return *ptr; }
};
template <>
struct Arg<PyObject*> {
  PyObject* value = nullptr;
  bool load(PyObject* o, const Param&) {
    value = o ? o : Py_None;
    return true;
  }
  PyObject* get() { return value; }
};

// ---------------------------------------------------------------------------------------------
// Body traits

template <typename F>
struct Callable : Callable<decltype(&F::operator())> {};
template <typename R, typename... A>
struct Callable<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct Callable<R(A...)> : Callable<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Callable<R (C::*)(A...) const> : Callable<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Callable<R (C::*)(A...)> : Callable<R (*)(A...)> {};

template <auto Body>
using BodyTraits = Callable<std::decay_t<decltype(Body)>>;

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T, Error>> : std::true_type {
  using inner = T;
};
template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {
  using inner = T;
};

// Converts a plain body's return value (new reference, or nullptr with an error set).
template <typename R>
PyObject* plain_result(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r.ok()) {
      r.error().raise();
      return nullptr;
    }
    if constexpr (std::is_void_v<typename IsResult<D>::inner>)
      return Ref::none().release();
    else
      return to_python(std::move(r).value());
  } else {
    return to_python(std::forward<R>(r));
  }
}

// Loads every argument of `Args` from `slots`.
template <typename Tuple, std::size_t... I>
bool load_arguments(Tuple& holders, PyObject** slots, const Signature& sig,
                    std::index_sequence<I...>) {
  (void)slots;
  (void)sig;
  bool ok = true;
  ((ok = ok && [&] {
     if (std::get<I>(holders).load(slots[I], sig.params[I])) return true;
     prefix_argument_error(sig.params[I].name);
     return false;
   }()),
   ...);
  return ok;
}

template <auto Body, typename Self, typename Holders, std::size_t... I>
PyObject* invoke_plain(Self* self, Holders& holders, std::index_sequence<I...>) {
  using R = typename BodyTraits<Body>::result;
  if constexpr (std::is_void_v<R>) {
    if constexpr (std::is_same_v<Self, void>)
      Body(std::get<I>(holders).get()...);
    else
      Body(*self, std::get<I>(holders).get()...);
    return Ref::none().release();
  } else {
    if constexpr (std::is_same_v<Self, void>)
      return plain_result(Body(std::get<I>(holders).get()...));
    else
      return plain_result(Body(*self, std::get<I>(holders).get()...));
  }
}

template <typename Tuple>
struct DropFirst;
template <typename A, typename... Rest>
struct DropFirst<std::tuple<A, Rest...>> {
  using type = std::tuple<Rest...>;
};

template <typename Tuple>
struct ArgHolders;
template <typename... A>
struct ArgHolders<std::tuple<A...>> {
  using type = std::tuple<Arg<A>...>;
};

// One plain call: extraction, conversion, body, result or error.
// `SelfT` is void for module and static functions, else the record (first body parameter).
template <auto Body, typename SelfT, bool MutSelf, typename ParamTuple>
PyObject* call_plain(const Signature& sig, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  GilHeld held;
  constexpr std::size_t N = std::tuple_size_v<ParamTuple>;
  try {
    PyObject* slots[N + 1] = {};
    if (!extract_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    typename ArgHolders<ParamTuple>::type holders;
    if (!load_arguments(holders, slots, sig, std::make_index_sequence<N>{})) return nullptr;
    if constexpr (std::is_same_v<SelfT, void>) {
      return invoke_plain<Body, void>(nullptr, holders, std::make_index_sequence<N>{});
    } else {
      BorrowGuard guard;
      if (!guard.acquire(self, MutSelf)) return nullptr;
      SelfT* record = &reinterpret_cast<Instance<SelfT>*>(self)->value();
      return invoke_plain<Body, SelfT>(record, holders, std::make_index_sequence<N>{});
    }
  } catch (const std::exception& e) {
    raise_fault(e.what());
  } catch (...) {
    raise_fault("unknown internal fault");
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Awaitables (implemented in async_bridge.{hpp,cpp})

struct TaskState;
// Steps 2-4 of an awaitable call on the caller's thread: running loop, context, future with
// its cancellation callback. Returns nullptr with an error set (RuntimeError without a loop).
std::shared_ptr<TaskState> begin_awaitable();
PyObject* future_of(const TaskState& st);
// Spawns `task` on the bridge runtime, bound to the state's cancellation signal.
void spawn_awaitable(const std::shared_ptr<TaskState>& st, asio::awaitable<void> task);

// What a finished operation delivers: a converter run with the GIL on the blocking pool.
struct Outcome {
  virtual ~Outcome() = default;
  virtual PyObject* convert() = 0;  // new reference, or nullptr with an error set
  bool is_error = false;
};
bool task_cancelled(const TaskState& st);
void deliver(const std::shared_ptr<TaskState>& st, std::unique_ptr<Outcome> outcome);
std::unique_ptr<Outcome> error_outcome(Error e);
std::unique_ptr<Outcome> fault_outcome(std::string message);

template <typename T>
struct ValueOutcome final : Outcome {
  explicit ValueOutcome(T v) : value(std::move(v)) {}
  PyObject* convert() override { return to_python(std::move(value)); }
  T value;
};

template <typename R>
std::unique_ptr<Outcome> make_outcome(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r.ok()) return error_outcome(std::move(r).error());
    if constexpr (std::is_void_v<typename IsResult<D>::inner>)
      return std::make_unique<ValueOutcome<Unit>>(Unit{});
    else
      return make_outcome(std::move(r).value());
  } else if constexpr (std::is_same_v<D, void>) {
    return std::make_unique<ValueOutcome<Unit>>(Unit{});
  } else {
    return std::make_unique<ValueOutcome<D>>(std::forward<R>(r));
  }
}

template <typename T>
struct AwaitArg {
  using type = std::decay_t<T>;
};

template <auto Body, typename Values, std::size_t... I>
asio::awaitable<void> run_awaitable(std::shared_ptr<TaskState> st, Values values,
                                    std::index_sequence<I...>) {
  using R = typename IsAwaitable<typename BodyTraits<Body>::result>::inner;
  std::unique_ptr<Outcome> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await Body(std::move(std::get<I>(values))...);
      outcome = make_outcome(Unit{});
    } else {
      outcome = make_outcome(co_await Body(std::move(std::get<I>(values))...));
    }
  } catch (const std::exception& e) {
    if (task_cancelled(*st)) co_return;
    outcome = fault_outcome(e.what());
  } catch (...) {
    if (task_cancelled(*st)) co_return;
    outcome = fault_outcome("unknown internal fault");
  }
  if (task_cancelled(*st)) co_return;
  deliver(st, std::move(outcome));
}

template <typename Tuple>
struct Decayed;
template <typename... A>
struct Decayed<std::tuple<A...>> {
  using type = std::tuple<std::decay_t<A>...>;
};

template <auto Body, typename SelfT, typename ParamTuple>
PyObject* call_awaitable(const Signature& sig, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  GilHeld held;
  constexpr std::size_t N = std::tuple_size_v<ParamTuple>;
  try {
    PyObject* slots[N + 1] = {};
    if (!extract_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    typename ArgHolders<ParamTuple>::type holders;
    if (!load_arguments(holders, slots, sig, std::make_index_sequence<N>{})) return nullptr;
    std::shared_ptr<TaskState> st = begin_awaitable();
    if (!st) return nullptr;
    PyObject* future = future_of(*st);
    Py_INCREF(future);
    if constexpr (std::is_same_v<SelfT, void>) {
      auto values = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return typename Decayed<ParamTuple>::type{std::get<I>(holders).get()...};
      }(std::make_index_sequence<N>{});
      spawn_awaitable(st, run_awaitable<Body>(st, std::move(values), std::make_index_sequence<N>{}));
    } else {
      BorrowGuard guard;
      if (!guard.acquire(self, false)) {
        Py_DECREF(future);
        return nullptr;
      }
      SelfT record = reinterpret_cast<Instance<SelfT>*>(self)->value();  // the task's own copy
      auto values = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<SelfT, std::decay_t<std::tuple_element_t<I, ParamTuple>>...>{
            std::move(record), std::get<I>(holders).get()...};
      }(std::make_index_sequence<N>{});
      spawn_awaitable(st,
                      run_awaitable<Body>(st, std::move(values), std::make_index_sequence<N + 1>{}));
    }
    return future;
  } catch (const std::exception& e) {
    raise_fault(e.what());
  } catch (...) {
    raise_fault("unknown internal fault");
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Function tables

struct FunctionDef {
  PyMethodDef* def;  // lives for the whole process
};
using FunctionTable = std::vector<FunctionDef>;

// Builds the permanent method definition of a function ("name(sig)\n--\n\n" + doc).
PyMethodDef* make_method_def(const Signature& sig, const char* doc, PyCFunction fn, int flags);

template <Sig S>
const Signature& signature_of() {
  static const Signature sig = Signature::parse(S.text, "");
  return sig;
}

// A method's signature, per class: two classes may have methods of the same text.
template <Sig S, typename Owner>
const Signature& method_signature() {
  static const Signature sig = Signature::parse(S.text, ClassTraits<Owner>::name);
  return sig;
}

template <Sig S, auto Body>
PyObject* plain_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using P = typename BodyTraits<Body>::args;
  return call_plain<Body, void, false, P>(signature_of<S>(), self, args, nargs, kwnames);
}
template <Sig S, auto Body>
PyObject* plain_noargs_entry(PyObject* self, PyObject*) {
  return plain_entry<S, Body>(self, nullptr, 0, nullptr);
}
template <Sig S, auto Body>
PyObject* awaitable_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  using P = typename BodyTraits<Body>::args;
  return call_awaitable<Body, void, P>(signature_of<S>(), self, args, nargs, kwnames);
}
template <Sig S, auto Body>
PyObject* awaitable_noargs_entry(PyObject* self, PyObject*) {
  return awaitable_entry<S, Body>(self, nullptr, 0, nullptr);
}

template <Sig S, auto Body>
FunctionDef function(const char* doc) {
  static_assert(S.param_count() == std::tuple_size_v<typename BodyTraits<Body>::args>,
                "the signature names as many parameters as the body takes");
  const Signature& sig = signature_of<S>();
  if (sig.params.empty())
    return {make_method_def(sig, doc, reinterpret_cast<PyCFunction>(plain_noargs_entry<S, Body>),
                            METH_NOARGS)};
  return {make_method_def(sig, doc,
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plain_entry<S, Body>)),
                          METH_FASTCALL | METH_KEYWORDS)};
}

template <Sig S, auto Body>
FunctionDef awaitable(const char* doc) {
  static_assert(IsAwaitable<typename BodyTraits<Body>::result>::value,
                "an awaitable body is a coroutine returning asio::awaitable<R>");
  static_assert(S.param_count() == std::tuple_size_v<typename BodyTraits<Body>::args>,
                "the signature names as many parameters as the body takes");
  const Signature& sig = signature_of<S>();
  if (sig.params.empty())
    return {make_method_def(sig, doc,
                            reinterpret_cast<PyCFunction>(awaitable_noargs_entry<S, Body>),
                            METH_NOARGS)};
  return {make_method_def(
      sig, doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(awaitable_entry<S, Body>)),
      METH_FASTCALL | METH_KEYWORDS)};
}

// Adds every function of `table` to `module` (module functions, __module__ "orvik_sdk").
int add_functions(PyObject* module, const FunctionTable& table);

// ---------------------------------------------------------------------------------------------
// Classes

void class_creation_failed(const char* class_name);
// "module.Name" in permanent storage.
const char* qualified_name(const char* module, const char* name);
const char* permanent_text(std::string text);

template <typename T>
class ClassDef {
 public:
  ClassDef& doc(const char* text) {
    doc_ = text;
    return *this;
  }

  template <Sig S, auto Body>
  ClassDef& constructor() {
    using P = typename BodyTraits<Body>::args;
    static_assert(S.param_count() == std::tuple_size_v<P>,
                  "the signature names as many parameters as the constructor takes");
    ctor_sig_ = &signature_of<S>();
    new_ = [](PyTypeObject* type, PyObject* args, PyObject* kwargs) -> PyObject* {
      return construct<S, Body, P>(type, args, kwargs);
    };
    return *this;
  }

  template <Sig Name, auto Get>
  ClassDef& getter(const char* doc) {
    getsets_.push_back(PyGetSetDef{Name.text, &get_entry<Get>, nullptr, doc, nullptr});
    return *this;
  }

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
    methods_.push_back(*make_method_def(
        sig, doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_entry<S, Body>)),
        METH_FASTCALL | METH_KEYWORDS | METH_STATIC));
    return *this;
  }

  template <Sig S, auto Body>
  ClassDef& awaitable_method(const char* doc) {
    using A = typename BodyTraits<Body>::args;
    static_assert(std::is_same_v<std::tuple_element_t<0, A>, T>,
                  "an awaitable method takes its own copy of the record first");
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
    slots_.push_back({id, fn});
    return *this;
  }
  template <Sig Name, auto Make>
  ClassDef& constant() {
    constants_.push_back({Name.text, [] { return wrap<T>(Make()); }});
    return *this;
  }

  // Creates the type object (nullptr with the fault exception set on failure).
  PyTypeObject* build() {
    const char* name = ClassTraits<T>::name;
    std::string doc;
    if (ctor_sig_ != nullptr) doc = ctor_sig_->text + "\n--\n\n";
    doc += doc_;
    slots_.push_back({Py_tp_doc, const_cast<char*>(permanent_text(doc))});
    slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
    if (new_ != nullptr) slots_.push_back({Py_tp_new, reinterpret_cast<void*>(new_)});
    if constexpr (GcRecord<T>) {
      slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
      slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
    }
    auto* methods = new PyMethodDef[methods_.size() + 1]();
    std::copy(methods_.begin(), methods_.end(), methods);
    slots_.push_back({Py_tp_methods, methods});
    auto* getsets = new PyGetSetDef[getsets_.size() + 1]();
    std::copy(getsets_.begin(), getsets_.end(), getsets);
    slots_.push_back({Py_tp_getset, getsets});
    slots_.push_back({0, nullptr});
    auto* slots = new PyType_Slot[slots_.size()];
    std::copy(slots_.begin(), slots_.end(), slots);
    unsigned flags = Py_TPFLAGS_DEFAULT;
    if constexpr (GcRecord<T>) flags |= Py_TPFLAGS_HAVE_GC;
    if (new_ == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    const char* module = "orvik_sdk";
    if constexpr (requires { ClassTraits<T>::module; }) module = ClassTraits<T>::module;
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
    if (value == nullptr) {
      PyErr_Format(PyExc_AttributeError, "can't delete attribute '%s'", Name.text);
      return -1;
    }
    using V = std::decay_t<std::tuple_element_t<1, typename BodyTraits<Set>::args>>;
    try {
      V v{};
      if (!FromPy<V>::load(value, v)) return -1;
      BorrowGuard guard;
      if (!guard.acquire(self, true)) return -1;
      using R = typename BodyTraits<Set>::result;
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
      if (me == nullptr) return Ref::borrow(Py_NotImplemented).release();
      return plain_result(Fn(std::as_const(*me), other, op));
    } catch (const std::exception& e) {
      raise_fault(e.what());
    }
    return nullptr;
  }

  static void dealloc(PyObject* self) {
    GilHeld held;
    PyTypeObject* tp = Py_TYPE(self);
    if constexpr (GcRecord<T>) PyObject_GC_UnTrack(self);
    reinterpret_cast<Instance<T>*>(self)->value().~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    if constexpr (GcRecord<T>) {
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
  if (!cached.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) return expected;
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
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (obj == nullptr) return {};
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  inst->head.borrow = 0;
  new (inst->storage) T(std::move(value));
  return Ref::steal(obj);
}

// Adds the class to the module under its name (creating the type object).
template <typename T>
int add_class(PyObject* module) {
  PyTypeObject* tp = type_object<T>();
  if (tp == nullptr) return -1;
  Py_INCREF(tp);
  if (PyModule_AddObject(module, ClassTraits<T>::name, reinterpret_cast<PyObject*>(tp)) < 0) {
    Py_DECREF(tp);
    return -1;
  }
  return 0;
}

}  // namespace orvik::python

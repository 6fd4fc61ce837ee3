// What a body is: its parameter holders, its traits (parameters, result, PyResult, awaitable),
// and the one plain call from fast-call arguments to a converted result.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <charconv>
#include <cstddef>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "python/binding/cast.hpp"
#include "python/binding/error.hpp"
#include "python/binding/fork.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/instance.hpp"
#include "python/binding/signature.hpp"

namespace orvik::python {

// Holds one converted argument until the body has run.
template <typename P>
struct Arg {
  using V = std::decay_t<P>;
  // Value-initialised, so a parameter type needs a default constructor.
  V value{};
  bool load(PyObject* o, const Param& param) {
    // A null slot means the caller gave no argument. An explicit None is not null and goes through
    // FromPy like any other object.
    if (o == nullptr) return load_default(param);
    return FromPy<V>::load(o, value);
  }
  bool load_default(const Param& param) {
    // Matches std::optional by its shape. Its default is empty, and the signature's default text
    // is not read.
    if constexpr (requires { typename V::value_type; V{}.has_value(); }) {
      value.reset();
      return true;
    } else if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
      const std::string& t = param.default_text;
      // The default is parsed from the signature's text on each call that omits the argument: "30"
      // gives 30 for an integer parameter. Text that does not start with a number, or is out of
      // range for V, sets SystemError.
      auto r = std::from_chars(t.data(), t.data() + t.size(), value);
      if (r.ec == std::errc{}) return true;
      PyErr_SetString(PyExc_SystemError, "unparsable default value");
      return false;
    } else if constexpr (std::is_same_v<V, bool>) {
      // Only the exact text "True" gives true; any other text gives false.
      value = param.default_text == "True";
      return true;
    } else if constexpr (std::is_same_v<V, Ref>) {
      value = Ref::none();
      return true;
    } else {
      // Default text is run-time data, so a type without a branch above, such as std::string,
      // still compiles here and fails only when its argument is left out.
      PyErr_SetString(PyExc_SystemError, "parameter has a default its type cannot take");
      return false;
    }
  }
  // Moves the value out, so it is meant to be called once per load. The rvalue binds to parameters
  // declared as V, const V& or V&&.
  V&& get() { return std::move(value); }
};

// A class parameter taken by const reference works on the record inside the Python object, with no
// copy. The guard lives as long as the holder, so the shared borrow lasts through the body. Class
// parameters taken by value use the primary template and are copied.
template <PyClass T>
struct Arg<const T&> {
  T* ptr = nullptr;
  BorrowGuard guard;
  bool load(PyObject* o, const Param&) {
    ptr = instance<T>(o);
    // The type is checked before the borrow, so the guard is taken only on an object found to hold
    // a T.
    if (ptr == nullptr) return class_argument_error(o, ClassTraits<T>::name);
    return guard.acquire(o, false);
  }
  const T& get() { return *ptr; }
};
// The mutable counterpart: the guard is asked for an exclusive borrow, because the body may change
// the record in place.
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
// Passes the object on unconverted, as a borrowed pointer: no reference is taken, so the body must
// take its own to keep the object. A missing argument becomes None, whatever the signature's
// default text says.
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
// The base case. Function types, member functions and, through operator(), lambdas all reduce to
// this form. The class of a member function is dropped, so `args` lists only the declared
// parameters.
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

// For a function int f(bool), BodyTraits<&f> has result int and args std::tuple<bool>.
template <auto Body>
using BodyTraits = Callable<std::decay_t<decltype(Body)>>;

template <typename T>
struct IsResult : std::false_type {};
// Matches only an unqualified Result with Error as its error type, so callers decay the type
// first. `inner` may be void, which has no value to convert and needs its own branch.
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
    // A failed Result becomes the Python exception it describes; nullptr then tells the
    // interpreter to raise it.
    if (!r.ok()) {
      r.error().raise();
      return nullptr;
    }
    // Result<void> gives None here, while an awaitable body's gives an empty tuple through Unit.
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
  // A void body has no value to pass to plain_result, so None is returned directly.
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
// std::tuple<A, int, bool> becomes std::tuple<int, bool>. An empty tuple matches nothing and does
// not compile.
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

// Matches a call's positional and keyword arguments to `sig` and converts them into
// `holders`; false with the Python error set.
template <typename ParamTuple>
bool take_arguments(typename ArgHolders<ParamTuple>::type& holders, const Signature& sig,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::size_t N = std::tuple_size_v<ParamTuple>;
  // One slot more than needed keeps the array from having length zero when there are no
  // parameters. Slots start null, which load() reads as "not given".
  PyObject* slots[N + 1] = {};
  if (!extract_arguments(sig, args, nargs, kwnames, slots)) return false;
  return load_arguments(holders, slots, sig, std::make_index_sequence<N>{});
}

// One plain call: extraction, conversion, body, result or error.
// `SelfT` is void for module and static functions, else the record (first body parameter).
template <auto Body, typename SelfT, bool MutSelf, typename ParamTuple>
PyObject* call_plain(const Signature& sig, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  GilHeld held;
  constexpr std::size_t N = std::tuple_size_v<ParamTuple>;
  try {
    typename ArgHolders<ParamTuple>::type holders;
    if (!take_arguments<ParamTuple>(holders, sig, args, nargs, kwnames)) return nullptr;
    if (forked_child_refuses() && !sig.works_in_forked_child) return raise_forked_child();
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
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread: the unwinding must go on
  } catch (...) {
    raise_fault("unknown internal fault");
  }
  return nullptr;
}

}  // namespace orvik::python

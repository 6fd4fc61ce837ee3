// Tables of module functions: a text signature and a body per entry, turned into permanent
// method definitions with their docstrings.
#pragma once

#include <Python.h>

#include <tuple>
#include <vector>

#include "python/binding/awaitable.hpp"
#include "python/binding/body.hpp"
#include "python/binding/signature.hpp"

namespace orvik::python {

struct FunctionDef {
  PyMethodDef* def;             // lives for the whole process
  const Signature* sig = nullptr;

  // Marks a function that needs neither the SDK's threads nor its locks (it builds or reads
  // plain values): it keeps working in a forked child where the others raise.
  FunctionDef works_in_forked_child() && {
    if (sig != nullptr) sig->works_in_forked_child = true;
    return *this;
  }
};
using FunctionTable = std::vector<FunctionDef>;

// Builds the permanent method definition of a function ("name(sig)\n--\n\n" + doc).
PyMethodDef* make_method_def(const Signature& sig, const char* doc, PyCFunction fn, int flags);

// Parsed once per distinct text, on first use; the reference stays valid for the process, so
// entries can fetch it on each call at little cost.
template <Sig S>
const Signature& signature_of() {
  static const Signature sig = Signature::parse(S.text, "");
  return sig;
}

// A method's signature, per class: two classes may have methods of the same text.
template <Sig S, typename Owner>
const Signature& method_signature() {
  // Owner is part of the template key, so `close()` in two classes gives two signatures, each
  // carrying its own class name.
  static const Signature sig = Signature::parse(S.text, ClassTraits<Owner>::name);
  return sig;
}

// `void` and `false` say there is no record to borrow: self is the module here, and every body
// parameter comes from the Python arguments.
template <Sig S, auto Body>
PyObject* plain_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using P = typename BodyTraits<Body>::args;
  return call_plain<Body, void, false, P>(signature_of<S>(), self, args, nargs, kwnames);
}
template <Sig S, auto Body>
PyObject* plain_noargs_entry(PyObject* self, PyObject*) {
  // METH_NOARGS passes an unused second argument; the call goes on as one with zero arguments and
  // no keywords.
  return plain_entry<S, Body>(self, nullptr, 0, nullptr);
}
template <Sig S, auto Body>
PyObject* awaitable_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  using P = typename BodyTraits<Body>::args;
  // Same argument layout as plain_entry, but the body is a coroutine, so call_awaitable runs it.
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
                            METH_NOARGS),
            &sig};
  return {make_method_def(sig, doc,
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plain_entry<S, Body>)),
                          METH_FASTCALL | METH_KEYWORDS),
          &sig};
}

template <Sig S, auto Body>
FunctionDef awaitable(const char* doc) {
  // Catches a plain body put in the table with awaitable() instead of function().
  static_assert(IsAwaitable<typename BodyTraits<Body>::result>::value,
                "an awaitable body is a coroutine returning asio::awaitable<R>");
  static_assert(S.param_count() == std::tuple_size_v<typename BodyTraits<Body>::args>,
                "the signature names as many parameters as the body takes");
  const Signature& sig = signature_of<S>();
  // Same choice of calling convention as in function(), with the awaitable entries.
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

}  // namespace orvik::python

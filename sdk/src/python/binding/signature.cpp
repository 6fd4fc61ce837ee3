/*
 * Turns a signature line into a parameter list and uses that list to sort the arguments of a
 * Python call into one slot per parameter. The parsed Signature is the shared table: its order
 * gives the slot numbers, its optional flags decide what may be left out, and its display name
 * opens the arity and keyword errors. Errors from converting a slot's value are reworded
 * afterwards with the parameter's name.
 */
#include "python/binding/signature.hpp"

#include "python/binding/error.hpp"
#include "python/binding/ref.hpp"

namespace orvik::python {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c': the comma appears only
// from three names up.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string utf8_of(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace

// The text must contain both parentheses. "f($self, a, b=None)" with owner "C" gives display
// "C.f()", parameters a and b, and required 1. Items are split at every comma, so a default text
// cannot contain one.
Signature Signature::parse(std::string_view text, std::string_view owner) {
  Signature sig;
  sig.text = std::string(text);
  auto open = text.find('(');
  auto close = text.rfind(')');
  sig.name = std::string(trim(text.substr(0, open)));
  sig.display = owner.empty() ? sig.name + "()" : std::string(owner) + "." + sig.name + "()";
  std::string_view inner = text.substr(open + 1, close - open - 1);
  while (!trim(inner).empty()) {
    auto comma = inner.find(',');
    std::string_view item = trim(inner.substr(0, comma));
    inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
    if (item == "$self" || item == "$module" || item == "$type") {
      sig.has_self = true;
      continue;
    }
    Param p;
    auto eq = item.find('=');
    p.name = std::string(trim(item.substr(0, eq)));
    if (eq != std::string_view::npos) {
      p.optional = true;
      p.default_text = std::string(trim(item.substr(eq + 1)));
    } else {
      ++sig.required;
    }
    sig.params.push_back(std::move(p));
  }
  return sig;
}

PyObject* Signature::param_object(std::size_t i) const {
  // Created on first use with the GIL held; kept for the process.
  if (interned_.size() != params.size()) {
    interned_.assign(params.size(), nullptr);
    // A name that could not be interned stays nullptr; no keyword is identical to it, so the
    // caller's comparison by text still finds the parameter.
    for (std::size_t j = 0; j < params.size(); ++j) interned_[j] = PyUnicode_InternFromString(params[j].name.c_str());
    PyErr_Clear();
  }
  return interned_[i];
}

// The caller provides one slot per parameter, all nullptr on entry, since a null slot is what
// marks an argument as not given. For "f(a, b=None)" called as f(1, b=2), nargs is 1, slot 0 gets
// args[0] and slot 1 gets args[1].
bool extract_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** slots) {
  const std::size_t n = sig.params.size();
  // Checked before any slot is written, so surplus arguments cannot run past the end of the array.
  // Three arguments to "f(a, b=None)" report "from 1 to 2 positional arguments but 3 were given".
  if (static_cast<std::size_t>(nargs) > n) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (sig.required == n)
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                   sig.display.c_str(), n, nargs, verb);
    else
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                   sig.display.c_str(), sig.required, n, nargs, verb);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      std::size_t found = n;
      // Keyword names are interned by the compiler, so identity usually decides.
      for (std::size_t i = 0; i < n; ++i) {
        if (key == sig.param_object(i)) {
          found = i;
          break;
        }
      }
      // A string built at run time may equal a name without being the same object, so the text is
      // compared when identity found nothing.
      for (std::size_t i = 0; found == n && i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name.c_str()) == 0) found = i;
      }
      if (found == n) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", sig.display.c_str(),
                     utf8_of(key).c_str());
        return false;
      }
      // A filled slot means the parameter was already given by position, as in f(1, a=2).
      if (slots[found] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display.c_str(),
                     sig.params[found].name.c_str());
        return false;
      }
      // The fast-call layout puts keyword values directly after the positional ones, in the order
      // of kwnames.
      slots[found] = args[nargs + k];
    }
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i] == nullptr && !sig.params[i].optional) missing.push_back(sig.params[i].name);
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display.c_str(),
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 quoted_list(missing).c_str());
    return false;
  }
  return true;
}

void prefix_argument_error(const std::string& name) {
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_SystemError, "conversion of argument '%s' failed without an error", name.c_str());
    return;
  }
  // This match includes subclasses of TypeError, which is why the exact type is compared again
  // below.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  Error e = Error::fetch();
  // Only a plain TypeError is reworded; a subclass keeps its own type and text.
  if (Py_TYPE(e.exception.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    e.raise();
    return;
  }
  std::string text = "argument '" + name + "': " + str_of(e.exception.get());
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

}  // namespace orvik::python

// Text signatures ("name(a, b=None)") parsed once per function, and the fast-call argument
// extraction that matches positional and keyword arguments against them.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::python {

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
  // Needs neither the SDK's threads nor its locks, so it still works in a process forked while
  // they ran (forked_child_refuses); set once, when the function or method is defined.
  mutable bool works_in_forked_child = false;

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

}  // namespace orvik::python

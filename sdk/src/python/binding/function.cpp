#include "python/binding/function.hpp"

namespace orvik::python {

const char* permanent_text(std::string text) {
  auto* kept = new std::string(std::move(text));  // lives for the process, like the objects using it
  return kept->c_str();
}

PyMethodDef* make_method_def(const Signature& sig, const char* doc, PyCFunction fn, int flags) {
  std::string full = sig.text + "\n--\n\n" + (doc != nullptr ? doc : "");
  return new PyMethodDef{permanent_text(sig.name), fn, flags, permanent_text(std::move(full))};
}

int add_functions(PyObject* module, const FunctionTable& table) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (const FunctionDef& f : table) {
    // Bound to the module like the interpreter's own module functions (__self__ is the module).
    Ref fn = Ref::steal(PyCFunction_NewEx(f.def, module, module_name.get()));
    if (!fn) return -1;
    if (PyModule_AddObject(module, f.def->ml_name, fn.get()) < 0) return -1;
    fn.release();  // the module took it
  }
  return 0;
}

}  // namespace orvik::python

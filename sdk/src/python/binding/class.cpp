/*
 * Joins module and class names into permanent text, and turns a failed type creation into the
 * fault exception after printing any pending Python error.
 */
#include "python/binding/class.hpp"

namespace orvik::python {

const char* qualified_name(const char* module, const char* name) {
  return permanent_text(std::string(module) + "." + name);
}

void class_creation_failed(const char* class_name) {
  if (PyErr_Occurred()) PyErr_Print();
  std::string text = std::string("failed to create type object for `") + class_name + "`";
  raise_fault(text);
}

}  // namespace orvik::python

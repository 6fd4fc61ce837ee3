// KeyConfig, the record Python builds for the key-setting command.
#pragma once

#include "model/types.hpp"
#include "python/binding.hpp"

template <>
struct orvik::python::ClassTraits<orvik::model::KeyConfigRecord> {
  static constexpr const char* name = "KeyConfig";
  static void define(ClassDef<orvik::model::KeyConfigRecord>& c);
};

namespace orvik::python {

// A KeyConfig argument: copied out of the instance at the call.
template <>
struct FromPy<model::KeyConfigRecord> {
  static bool load(PyObject* o, model::KeyConfigRecord& out) {
    const auto* k = instance<model::KeyConfigRecord>(o);
    if (k == nullptr) return class_argument_error(o, "KeyConfig");
    out = *k;
    return true;
  }
};

int add_key_config_class(PyObject* module);

}  // namespace orvik::python

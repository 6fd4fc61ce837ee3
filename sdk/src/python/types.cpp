/*
 * Exposes KeyConfigRecord to Python as KeyConfig, with a constructor, four writable properties and
 * a repr. Unlike a read-only record, it is filled in by Python code, either at construction or
 * later through the setters.
 */
#include "python/types.hpp"

namespace orvik::python {

using model::KeyConfigRecord;

void ClassTraits<KeyConfigRecord>::define(ClassDef<KeyConfigRecord>& c) {
  c.doc("Touch-key configuration for set_key_setting: the actions of single, double and triple taps and the "
        "slide mode, as unsigned 32-bit values (KeyAction values and slide modes).")
      .constructor<"KeyConfig(single_tap=0, double_tap=0, triple_tap=0, slide_mode=0)",
                   [](std::uint32_t s, std::uint32_t d, std::uint32_t t, std::uint32_t m) {
                     // The values are placed by position, so their order must match the fields of
                     // KeyConfigRecord; all are 32-bit integers, and a swap would compile.
                     // KeyConfig(1, 2) gives {1, 2, 0, 0}.
                     return KeyConfigRecord{s, d, t, m};
                   }>()
      .property<"single_tap", [](const KeyConfigRecord& k) { return k.single_tap; },
                [](KeyConfigRecord& k, std::uint32_t v) { k.single_tap = v; }>("Single-tap action.")
      .property<"double_tap", [](const KeyConfigRecord& k) { return k.double_tap; },
                [](KeyConfigRecord& k, std::uint32_t v) { k.double_tap = v; }>("Double-tap action.")
      .property<"triple_tap", [](const KeyConfigRecord& k) { return k.triple_tap; },
                [](KeyConfigRecord& k, std::uint32_t v) { k.triple_tap = v; }>("Triple-tap action.")
      .property<"slide_mode", [](const KeyConfigRecord& k) { return k.slide_mode; },
                [](KeyConfigRecord& k, std::uint32_t v) { k.slide_mode = v; }>("Slide mode.")
      .repr<model::key_config_repr>();
}

int add_key_config_class(PyObject* module) { return add_class<KeyConfigRecord>(module); }

}  // namespace orvik::python

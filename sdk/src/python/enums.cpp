/*
 * Turns the C++ enum records, each a wrapper around one integer `value`, into Python classes. Each
 * define function fills a ClassDef with conversions, comparison, hashing and named constants, and
 * add_enum_classes attaches nine of the classes to the module. The helper templates take the
 * record type, its member table and an int width, so behaviour is shared while names and ranges
 * differ by class. Comparison and hashing must agree: a member equals its plain int, so both have
 * to be found under the same dict key.
 */
#include "python/enums.hpp"

#include <limits>

namespace orvik::python {

namespace {

using namespace orvik::model;

// How wide an int may be to compare with a member (others give NotImplemented).
enum class Width { U8, U16, U32, I64 };

// Writes `out` only when it returns true. A false return leaves no Python exception pending,
// because the caller answers NotImplemented and the interpreter must not see a stray error beside
// a valid result.
bool int_fits(PyObject* other, Width w, long long& out) {
  if (!PyLong_Check(other)) return false;
  if (w == Width::I64) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
    // -1 is both a legal value and the error return, so only a pending exception tells them apart.
    // An int beyond 64 bits is reported through `overflow` instead.
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out = v;
    return true;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(other);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // negative or above 64 bits
    return false;
  }
  // For U8, 255 passes and 256 is refused. The limit is at most 32 bits, so the later cast to
  // signed long long cannot change the value.
  const unsigned long long max = w == Width::U8 ? 0xFFull : w == Width::U16 ? 0xFFFFull : 0xFFFFFFFFull;
  if (v > max) return false;
  out = static_cast<long long>(v);
  return true;
}

// Accepts a member of the same class or an int within W. A member of another enum class is
// neither, so Python falls back to identity and `==` gives False. Python's bool is an int subtype,
// so a member with value 1 also equals True.
template <typename T, Width W>
Ref compare(const T& self, PyObject* other, int op) {
  // Ordering is left undefined, so `<` between two members ends in Python's TypeError.
  if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
  long long theirs;
  if (const T* o = instance<T>(other)) {
    theirs = o->value;
  } else if (!int_fits(other, W, theirs)) {
    return Ref::borrow(Py_NotImplemented);
  }
  const bool eq = static_cast<long long>(self.value) == theirs;
  // One expression serves both operators: for unequal values under `!=`, both sides are false, so
  // the result is True.
  return Ref::borrow((op == Py_EQ) == eq ? Py_True : Py_False);
}

// Members compare equal to their int value, so they hash as that int does (dict and set
// lookups by member or by int then agree).
template <typename T>
Py_hash_t hash(PyObject* self) {
  GilHeld held;
  const T* t = instance<T>(self);
  if (t == nullptr) {
    PyErr_SetString(PyExc_TypeError, "unexpected object in an enum member's hash");
    // A hash slot reports failure by returning -1 with an exception set, so the error must be
    // raised first.
    return -1;
  }
  Ref value = Ref::steal(PyLong_FromLongLong(static_cast<long long>(t->value)));
  // Python hashes the int -1 as -2, so a -1 coming back here means a real error.
  return value ? PyObject_Hash(value.get()) : -1;
}

// Joins the class name and the member name with a dot, giving text of the form AncMode.Off.
template <typename T, std::span<const EnumMember> (*Members)()>
std::string repr(const T& t) {
  return std::string(ClassTraits<T>::name) + "." + std::string(member_name(Members(), t.value));
}

template <typename T>
long long as_int(const T& t) {
  return static_cast<long long>(t.value);
}

// The parts every constructible enum class shares.
template <typename T, std::span<const EnumMember> (*Members)(), Width W>
void common(ClassDef<T>& c) {
  // The hash slot has to accompany the comparison: a type that defines rich comparison without a
  // hash is made unhashable by Python. The `template` keywords are required because `c` depends on
  // T.
  c.doc("")
      .template getter<"int_value", [](const T& t) { return as_int(t); }>("The member's integer value.")
      .template repr<repr<T, Members>>()
      .template int_conversion<as_int<T>>()
      .template richcompare<compare<T, W>>()
      .slot(Py_tp_hash, reinterpret_cast<void*>(&hash<T>));
}

}  // namespace

void ClassTraits<ConnectionStateValue>::define(ClassDef<ConnectionStateValue>& c) {
  using T = ConnectionStateValue;
  // Lists the shared parts itself instead of calling common, since this class gets neither a
  // constructor nor the int_value getter.
  c.doc("BLE connection state: the BLE enums wrapped for Python, defined locally with conversions to and from "
        "the BLE core's types.")
      .repr<repr<T, connection_state_members>>()
      .int_conversion<as_int<T>>()
      .richcompare<compare<T, Width::U8>>()
      .slot(Py_tp_hash, reinterpret_cast<void*>(&hash<T>))
      .constant<"Disconnected", [] { return T{0}; }>()
      .constant<"Connecting", [] { return T{1}; }>()
      .constant<"Connected", [] { return T{2}; }>()
      .constant<"Disconnecting", [] { return T{3}; }>();
}

void ClassTraits<MsgTypeValue>::define(ClassDef<MsgTypeValue>& c) {
  using T = MsgTypeValue;
  c.constructor<"MsgType(value)", [](std::int64_t v) { return msg_type_from(v); }>();
  common<T, msg_type_members, Width::U8>(c);
  c.constant<"Orvik", [] { return T{2}; }>().constant<"Varnel", [] { return T{15}; }>();
}

void ClassTraits<ImuSrValue>::define(ClassDef<ImuSrValue>& c) {
  using T = ImuSrValue;
  c.constructor<"ImuSr(value)", [](std::int64_t v) { return imu_sr_from(v); }>();
  // U16 is needed because the values are the rates themselves: 400 and 800 exceed 255, and under
  // U8 those members would not equal their own ints.
  common<T, imu_sr_members, Width::U16>(c);
  c.constant<"ImuSampleRate25hz", [] { return T{25}; }>()
      .constant<"ImuSampleRate50hz", [] { return T{50}; }>()
      .constant<"ImuSampleRate100hz", [] { return T{100}; }>()
      .constant<"ImuSampleRate200hz", [] { return T{200}; }>()
      .constant<"ImuSampleRate400hz", [] { return T{400}; }>()
      .constant<"ImuSampleRate800hz", [] { return T{800}; }>();
}

void ClassTraits<EegFtValue>::define(ClassDef<EegFtValue>& c) {
  using T = EegFtValue;
  c.constructor<"EegFt(value)", [](std::int64_t v) { return eeg_ft_from(v); }>();
  common<T, eeg_ft_members, Width::U8>(c);
  // The values are not consecutive: 3 is skipped between the 60 Hz and bandpass members.
  c.constant<"None", [] { return T{0}; }>()
      .constant<"EegFilter50hz", [] { return T{1}; }>()
      .constant<"EegFilter60hz", [] { return T{2}; }>()
      .constant<"EegFilterBandpass", [] { return T{4}; }>();
}

void ClassTraits<WearDetectionModeValue>::define(ClassDef<WearDetectionModeValue>& c) {
  using T = WearDetectionModeValue;
  c.constructor<"WearDetectionMode(value)", [](std::int64_t v) { return wear_detection_mode_from(v); }>();
  common<T, wear_detection_mode_members, Width::U8>(c);
  c.constant<"Off", [] { return T{0}; }>()
      .constant<"PauseResume", [] { return T{1}; }>()
      .constant<"PauseOnly", [] { return T{2}; }>();
}

void ClassTraits<AncModeValue>::define(ClassDef<AncModeValue>& c) {
  using T = AncModeValue;
  c.constructor<"AncMode(value)", [](std::int64_t v) { return anc_mode_from(v); }>();
  common<T, anc_mode_members, Width::U8>(c);
  c.constant<"Off", [] { return T{0}; }>()
      .constant<"On", [] { return T{1}; }>()
      .constant<"Transparency", [] { return T{2}; }>();
}

void ClassTraits<AncLevelValue>::define(ClassDef<AncLevelValue>& c) {
  using T = AncLevelValue;
  c.constructor<"AncLevel(value)", [](std::int64_t v) { return anc_level_from(v); }>();
  common<T, anc_level_members, Width::U8>(c);
  // The strengths start at 10 and run from Deep to Light, so a larger number means weaker
  // cancelling.
  c.constant<"None", [] { return T{0}; }>()
      .constant<"Deep", [] { return T{10}; }>()
      .constant<"Medium", [] { return T{11}; }>()
      .constant<"Light", [] { return T{12}; }>();
}

void ClassTraits<VolumeKeyActionValue>::define(ClassDef<VolumeKeyActionValue>& c) {
  using T = VolumeKeyActionValue;
  c.constructor<"VolumeKeyAction(value)", [](std::int64_t v) { return volume_key_action_from(v); }>();
  common<T, volume_key_action_members, Width::U8>(c);
  // These numbers differ from KeyAction's: NextTrack is 4 here but 2 there, so an int must not be
  // carried from one class to the other.
  c.constant<"None", [] { return T{0}; }>()
      .constant<"NextTrack", [] { return T{4}; }>()
      .constant<"PrevTrack", [] { return T{5}; }>();
}

void ClassTraits<KeyActionValue>::define(ClassDef<KeyActionValue>& c) {
  using T = KeyActionValue;
  c.constructor<"KeyAction(value)", [](std::int64_t v) { return key_action_from(v); }>();
  common<T, key_action_members, Width::U32>(c);
  c.constant<"None", [] { return T{0}; }>()
      .constant<"PlayPause", [] { return T{1}; }>()
      .constant<"NextTrack", [] { return T{2}; }>()
      .constant<"PrevTrack", [] { return T{3}; }>()
      .constant<"VolumeUp", [] { return T{4}; }>()
      .constant<"VolumeDown", [] { return T{5}; }>()
      .constant<"VoiceAssistant", [] { return T{6}; }>()
      .constant<"AncToggle", [] { return T{7}; }>();
}

void ClassTraits<ContactQualityValue>::define(ClassDef<ContactQualityValue>& c) {
  using T = ContactQualityValue;
  c.doc("Electrode contact quality.")
      .repr<repr<T, contact_quality_members>>()
      .int_conversion<as_int<T>>()
      .richcompare<compare<T, Width::I64>>()
      .slot(Py_tp_hash, reinterpret_cast<void*>(&hash<T>))
      .constant<"Unknown", [] { return T{0}; }>()
      .constant<"Good", [] { return T{1}; }>()
      .constant<"Poor", [] { return T{2}; }>()
      .constant<"Off", [] { return T{3}; }>();
}

// Stops at the first class that fails and returns -1; classes added before it stay on the module.
int add_enum_classes(PyObject* module) {
  if (add_class<ConnectionStateValue>(module) < 0) return -1;
  if (add_class<MsgTypeValue>(module) < 0) return -1;
  if (add_class<ImuSrValue>(module) < 0) return -1;
  if (add_class<EegFtValue>(module) < 0) return -1;
  if (add_class<WearDetectionModeValue>(module) < 0) return -1;
  if (add_class<AncModeValue>(module) < 0) return -1;
  if (add_class<AncLevelValue>(module) < 0) return -1;
  if (add_class<VolumeKeyActionValue>(module) < 0) return -1;
  if (add_class<KeyActionValue>(module) < 0) return -1;
  return 0;
}

}  // namespace orvik::python

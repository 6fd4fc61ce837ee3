// The enum classes of the Python API (ContactQuality is not a module attribute; its type is
// made when a ChannelStatus first hands one out).
#pragma once

#include "model/enums.hpp"
#include "python/binding.hpp"

namespace orvik::python {

// Adds ConnectionState, MsgType, ImuSr, EegFt, WearDetectionMode, AncMode, AncLevel,
// VolumeKeyAction and KeyAction, in that order.
int add_enum_classes(PyObject* module);

}  // namespace orvik::python

#define ORVIK_ENUM_CLASS(Record, PyName)                \
  template <>                                           \
  struct orvik::python::ClassTraits<orvik::model::Record> { \
    static constexpr const char* name = PyName;         \
    static void define(ClassDef<orvik::model::Record>& c); \
  };

ORVIK_ENUM_CLASS(ConnectionStateValue, "ConnectionState")
ORVIK_ENUM_CLASS(MsgTypeValue, "MsgType")
ORVIK_ENUM_CLASS(ImuSrValue, "ImuSr")
ORVIK_ENUM_CLASS(EegFtValue, "EegFt")
ORVIK_ENUM_CLASS(WearDetectionModeValue, "WearDetectionMode")
ORVIK_ENUM_CLASS(AncModeValue, "AncMode")
ORVIK_ENUM_CLASS(AncLevelValue, "AncLevel")
ORVIK_ENUM_CLASS(VolumeKeyActionValue, "VolumeKeyAction")
ORVIK_ENUM_CLASS(KeyActionValue, "KeyAction")
ORVIK_ENUM_CLASS(ContactQualityValue, "ContactQuality")

#undef ORVIK_ENUM_CLASS

// The sensor records delivered to Python callbacks (EEGData with its ChannelStatus entries,
// IMUData with IMUSample, PPGData), the loss-statistics functions and the mock packet
// generators.
#pragma once

#include "model/types.hpp"
#include "python/binding.hpp"

#define ORVIK_RECORD_CLASS(Record, PyName)                     \
  template <>                                                  \
  struct orvik::python::ClassTraits<orvik::model::Record> {    \
    static constexpr const char* name = PyName;                \
    static void define(ClassDef<orvik::model::Record>& c);     \
  };

ORVIK_RECORD_CLASS(EEGData, "EEGData")
ORVIK_RECORD_CLASS(ChannelStatus, "ChannelStatus")
ORVIK_RECORD_CLASS(IMUData, "IMUData")
ORVIK_RECORD_CLASS(IMUSample, "IMUSample")
ORVIK_RECORD_CLASS(PPGData, "PPGData")

#undef ORVIK_RECORD_CLASS

namespace orvik::python {

// Adds EEGData, IMUData, IMUSample and PPGData, in that order.
int add_data_record_classes(PyObject* module);

FunctionTable loss_stats_functions();
FunctionTable data_callback_functions();
FunctionTable mock_data_functions();

}  // namespace orvik::python

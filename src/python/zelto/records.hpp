#pragma once
// The hand records' Python classes. Include this to hand a record to Python
// (py::record_to_py(info), py::record_list_to_py(items)) or to take one as an argument
// (py::extract_record<zelto::LedInfo>(obj)).
#include "python/py/record_class.hpp"
#include "zelto/records.hpp"

WV_DECLARE_RECORD(wv::zelto::SerialPortCfg)
WV_DECLARE_RECORD(wv::zelto::DeviceInfo)
WV_DECLARE_RECORD(wv::zelto::MotorStatusData)
WV_DECLARE_RECORD(wv::zelto::LedInfo)
WV_DECLARE_RECORD(wv::zelto::ButtonPressEvent)
WV_DECLARE_RECORD(wv::zelto::TurboConfig)
WV_DECLARE_RECORD(wv::zelto::TouchFingerItem)
WV_DECLARE_RECORD(wv::zelto::TouchSensorItem)
WV_DECLARE_RECORD(wv::zelto::TouchRawData)
WV_DECLARE_RECORD(wv::zelto::ActionSequenceItem)
WV_DECLARE_RECORD(wv::zelto::ActionSequence)

#pragma once
// The hand records' Python classes. Include this to hand a record to Python
// (py::record_to_py(info), py::record_list_to_py(items)) or to take one as an argument
// (py::extract_record<zelto::LedInfo>(obj)).
#include "python/py/record_class.hpp"
#include "zelto/records.hpp"

#define WV_RECORD_TRAITS_(R)                                  \
    template <>                                               \
    struct wv::py::RecordTraits<wv::zelto::R> {               \
        static const RecordSpec<wv::zelto::R>& spec();        \
    };

WV_RECORD_TRAITS_(SerialPortCfg)
WV_RECORD_TRAITS_(DeviceInfo)
WV_RECORD_TRAITS_(MotorStatusData)
WV_RECORD_TRAITS_(LedInfo)
WV_RECORD_TRAITS_(ButtonPressEvent)
WV_RECORD_TRAITS_(TurboConfig)
WV_RECORD_TRAITS_(TouchFingerItem)
WV_RECORD_TRAITS_(TouchSensorItem)
WV_RECORD_TRAITS_(TouchRawData)
WV_RECORD_TRAITS_(ActionSequenceItem)
WV_RECORD_TRAITS_(ActionSequence)

#undef WV_RECORD_TRAITS_

// Test-only module: hands out records that Python cannot build itself (rows of an action
// sequence, contact-detection results) and takes a record argument back, over the same record
// tables as the real module. Its classes are its own copies, built from those tables.
#include "python/py/convert.hpp"
#include "python/py/types.hpp"
#include "python/zelto/records.hpp"

namespace {
using namespace wv::py;
using namespace wv::zelto;
using wv::algo::ContactState;

PyObject* sample_action_sequence(PyObject*, PyObject*) {
    ActionSequence seq{ActionSequenceId::CustomGesture22,
                       {ActionSequenceItem{0, 1000, 1, {100, 200}, {300}, {-1, 32767}, {-32768}},
                        ActionSequenceItem{1, 65535, 255, {}, {}, {}, {}}}};
    return record_to_py(std::move(seq));
}

PyObject* sample_touch_sensor_items(PyObject*, PyObject*) {
    std::vector<TouchSensorItem> items{
        {ContactState::Contact, 0.1f, -2.5e-3f},
        {ContactState::NoContact, 0.0f, 0.0f},
        {ContactState::ContactSliding, 3.4e38f, 1e-45f},
    };
    return record_list_to_py(items);
}

PyObject* sample_led_info(PyObject*, PyObject*) { return record_to_py(LedInfo{LedColor::RG, LedMode::Keep}); }

PyObject* led_info_text(PyObject*, PyObject* arg) {
    auto led = extract_record<LedInfo>(arg);
    if (!led) return nullptr;
    return to_py(led->description());
}

PyMethodDef kMethods[] = {
    {"sample_action_sequence", as_cfunc<sample_action_sequence>(), METH_NOARGS, nullptr},
    {"sample_touch_sensor_items", as_cfunc<sample_touch_sensor_items>(), METH_NOARGS, nullptr},
    {"led_info_text", as_cfunc<led_info_text>(), METH_O, nullptr},
    {"sample_led_info", as_cfunc<sample_led_info>(), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "wv_record_probe", "", 0, kMethods, nullptr, nullptr, nullptr, nullptr};
}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_wv_record_probe() { return PyModule_Create(&kDef); }

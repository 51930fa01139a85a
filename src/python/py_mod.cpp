// The extension module's entry point: logging bridge, version line, classes, functions and the
// child modules qab, armband and zelto.
#include <atomic>
#include <cstdlib>
#include <string>

#include "algo/contact_state.hpp"
#include "python/log_level.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/errors.hpp"
#include "python/py/exit_gate.hpp"
#include "python/py/logging_bridge.hpp"
#include "python/py/module.hpp"
#include "python/py/ref.hpp"
#include "python/py/types.hpp"
#include "python/registry.hpp"
#include "runtime/loop_exec.hpp"
#include "utils/log.hpp"
#include "zelto/enums.hpp"

namespace wv::python {
namespace {

constexpr std::string_view kTarget = "wv_zelto_sdk::python::py_mod";
using TypeFactory = PyTypeObject* (*)();

PyObject* get_bytes(PyObject*, PyObject*) {
    WV_INFO(kTarget, "data len: {}", 108);
    return PyUnicode_FromString("hello_python");
}
PyMethodDef get_bytes_def = {"get_bytes", py::as_cfunc<get_bytes>(), METH_NOARGS, "get_bytes()\n--\n\n"};

// Test-only, with WV_ZELTO_SEAM_COUNTS set: how often calls left their loop's thread.
PyObject* seam_counts(PyObject*, PyObject*) {
    auto& c = wv::runtime::seam_counts();
    return Py_BuildValue("{sKsKsK}", "pushes", static_cast<unsigned long long>(c.pushes.load()), "wakes",
                         static_cast<unsigned long long>(c.wakes.load()), "worker_steps",
                         static_cast<unsigned long long>(c.worker_steps.load()));
}
PyMethodDef seam_counts_def = {"_seam_counts", py::as_cfunc<seam_counts>(), METH_NOARGS, nullptr};

// Root classes, in registration order.
const TypeFactory kRootClasses[] = {
    log_level_type,
    msg_type_type,
    noise_types_type,
    downsampling_operations_type,
    canfd_message_type,
    message_parser_type,
    message_stream_type,
    py_serial_stream_type,
    low_pass_filter_type,
    high_pass_filter_type,
    band_pass_filter_type,
    band_stop_filter_type,
};

// Root functions, in registration order.
PyMethodDef* const kRootFunctions[] = {
    &get_bytes_def,
    &available_usb_ports_def,
    &set_msg_resp_callback_def,
    &set_eeg_data_callback_def,
    &set_imu_data_callback_def,
    &set_imp_data_callback_def,
    &set_canfd_tx_callback_def,
    &set_canfd_rx_callback_def,
    &set_touch_sensor_callback_def,
};

template <class E>
PyTypeObject* zelto_enum() {
    return py::enum_type<E>("wv_zelto_sdk.zelto");
}

// Classes of the child module zelto, in registration order.
const TypeFactory kZeltoClasses[] = {
    zelto_enum<zelto::ZeltoFirmwareType>, zelto_enum<zelto::ZeltoProtocolType>, zelto_enum<zelto::Baudrate>,
    zelto_enum<zelto::BaudrateCAN>,       zelto_enum<zelto::ZeltoError>,        zelto_enum<zelto::SkuType>,
    zelto_enum<zelto::FingerId>,          zelto_enum<zelto::FingerUnitMode>,    zelto_enum<zelto::MotorState>,
    zelto_enum<algo::ContactState>,       zelto_enum<zelto::LedMode>,           zelto_enum<zelto::LedColor>,
    zelto_enum<zelto::ForceLevel>,        zelto_enum<zelto::PressState>,        zelto_enum<zelto::ActionSequenceId>,
    zelto_enum<zelto::ActionCmd>,         zelto_enum<zelto::ActionStatus>,      zelto_enum<zelto::DfuState>,
    register_address_v1_type,             register_address_v2_type,
    py_modbus_client_type,
    serial_port_cfg_type,                 device_info_type,                     motor_status_data_type,
    touch_raw_data_type,                  touch_finger_item_type,               touch_sensor_item_type,
    led_info_type,                        button_press_event_type,              action_sequence_type,
    turbo_config_type,
};

PyMethodDef* const kZeltoFunctions[] = {
    &init_config_def, &canfd_open_def, &modbus_open_def, &modbus_close_def, &list_available_ports_def,
};

bool register_zelto_module(PyObject* m) {
    for (TypeFactory f : kZeltoClasses)
        if (!py::add_class(m, f())) return false;
    for (PyMethodDef* d : kZeltoFunctions)
        if (!py::add_function(m, d)) return false;
    return true;
}

bool add_child(PyObject* root, const char* name, bool (*fill)(PyObject*)) {
    WV_TRACE(kTarget, "Registering child module {}", name);
    py::Ref child = py::Ref::steal(PyModule_New(name));
    if (!child) return false;
    if (fill != nullptr && !fill(child.get())) return false;
    return py::add_object(root, name, child.get());
}

// The children that import by their dotted names too ("import wv_zelto_sdk.zelto", "from
// wv_zelto_sdk.qab import ..."), as the type stubs describe them: entered in sys.modules once the
// root module is complete, so a failed start-up leaves none there. The root module stays a plain
// module: Python finds a dotted name in sys.modules before it asks whether the parent is a
// package. `armband` is empty and has no stub, so it keeps the attribute form only.
constexpr const char* kDottedChildren[] = {"qab", "zelto"};

bool enter_dotted_names(PyObject* root) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    size_t entered = 0;
    for (const char* name : kDottedChildren) {
        py::Ref child = py::Ref::steal(PyObject_GetAttrString(root, name));
        const std::string dotted = std::string("wv_zelto_sdk.") + name;
        if (!child || PyMapping_SetItemString(modules, dotted.c_str(), child.get()) < 0) {
            // Take out what this start-up entered, keeping the error that ends it.
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            for (size_t i = 0; i < entered; ++i) {
                const std::string done = std::string("wv_zelto_sdk.") + kDottedChildren[i];
                if (PyMapping_DelItemString(modules, done.c_str()) < 0) PyErr_Clear();
            }
            PyErr_Restore(type, value, tb);
            return false;
        }
        ++entered;
    }
    return true;
}

bool init_python_module(PyObject* m) {
    if (!py::init_error_types()) return false;
    if (!py::install_logging_bridge()) return false;
    if (!py::install_exit_gate()) return false;
    WV_INFO(kTarget, "wv_zelto_sdk version: {}", WV_VERSION);
    for (TypeFactory f : kRootClasses)
        if (!py::add_class(m, f())) return false;
    for (PyMethodDef* d : kRootFunctions)
        if (!py::add_function(m, d)) return false;
    // The failure classes are reachable from the root module but not part of __all__.
    if (!py::add_hidden(m, "FatalError", py::fatal_error_type())) return false;
    if (!py::add_hidden(m, "TaskFailedError", py::task_failed_type())) return false;
    if (const char* v = std::getenv("WV_ZELTO_SEAM_COUNTS"); v != nullptr && *v != '\0') {
        py::Ref f = py::Ref::steal(PyCFunction_NewEx(&seam_counts_def, nullptr, nullptr));
        if (!f || !py::add_hidden(m, "_seam_counts", f.get())) return false;
    }
    if (!add_child(m, "qab", register_qab_module)) return false;
    if (!add_child(m, "armband", nullptr)) return false;
    if (!add_child(m, "zelto", register_zelto_module)) return false;
    return enter_dotted_names(m);
}

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "wv_zelto_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<bool> g_initialized{false};

}  // namespace

PyTypeObject* log_level_type() { return py::enum_type<LogLevel>("wv_zelto_sdk"); }

}  // namespace wv::python

namespace {
PyObject* init_module() {
    using namespace wv::python;
    // The module's runtime, hooks and log bridge belong to the main interpreter; in another one
    // the start-up log line would wait for an interpreter lock its own thread holds.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        PyErr_SetString(PyExc_ImportError, "wv_zelto_sdk cannot be loaded in a sub-interpreter");
        return nullptr;
    }
    if (g_initialized.exchange(true)) {
        PyErr_SetString(PyExc_ImportError,
                        "wv_zelto_sdk may only be initialized once per interpreter process");
        return nullptr;
    }
    PyObject* m = PyModule_Create(&kModuleDef);
    if (m == nullptr) return nullptr;
    if (!init_python_module(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_wv_zelto_sdk() {
    return wv::py::guarded<&init_module>();
}

#pragma once
// The process-wide callback slots: each holds nothing or one strong reference to a Python object,
// behind its own blocking mutex. Lock order, one for the whole module: the interpreter lock
// first, then a slot's lock, held only to read or replace the stored reference (never across a
// call into Python, never while an object is released).
#include <mutex>
#include <string>

#include "python/py/python.hpp"
#include "python/py/ref.hpp"

namespace wv::modbus {
class CanFdHooks;
}

namespace wv::python {

class CallbackSlot {
public:
    // With the interpreter lock held: stores `func` (any object, None too) and releases the
    // previous one after unlocking.
    void set(PyObject* func);
    // With the interpreter lock held: a new reference to the stored object, or empty.
    wv::py::Ref get() const;
    bool empty() const;

private:
    mutable std::mutex m_;
    PyObject* obj_ = nullptr;
};

CallbackSlot& MSG_RESP_CALLBACK();
CallbackSlot& CANFD_TX_CALLBACK();
CallbackSlot& CANFD_RX_CALLBACK();
CallbackSlot& TOUCH_SENSOR_CALLBACK();
CallbackSlot& EEG_DATA_CALLBACK();
CallbackSlot& IMU_DATA_CALLBACK();
CallbackSlot& IMP_DATA_CALLBACK();

// The kit-message call: never fails; an exception of the callable is dropped. `json` is built
// only when a callable is stored. Takes the interpreter lock itself.
void call_msg_resp_callback(const std::string& device_id, std::string (*render)(const void*), const void* msg);

// The CAN FD link's way to the host: the callables of the transmit and receive slots.
wv::modbus::CanFdHooks* canfd_host_callables();

// Installs the touch-sensor hook of the core; call once at start-up.
void install_callback_hooks();

// The seven setters of the root module.
extern PyMethodDef set_msg_resp_callback_def;
extern PyMethodDef set_eeg_data_callback_def;
extern PyMethodDef set_imu_data_callback_def;
extern PyMethodDef set_imp_data_callback_def;
extern PyMethodDef set_canfd_tx_callback_def;
extern PyMethodDef set_canfd_rx_callback_def;
extern PyMethodDef set_touch_sensor_callback_def;

}  // namespace wv::python

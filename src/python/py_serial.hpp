#pragma once
// A device's serial port as the Python classes hold it (PySerialStream, and the kit's device
// class): the port name, the bit rate, and the writer slot that start_data_stream fills.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "python/py/made_in.hpp"
#include "python/py/python.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "serial/serialport.hpp"
#include "serial/stream.hpp"
#include "utils/error.hpp"

namespace wv::python {

// Empty until the port is opened. Its lock serialises the open operation's store and every
// write, so frames never interleave on the wire; it is taken only by runtime tasks.
struct WriterSlot {
    wv::runtime::AsyncMutex lock;
    wv::serial::SharedSerialWriter writer;
};
using SharedWriterSlot = std::shared_ptr<WriterSlot>;

struct SerialStream {
    std::string port_name;  // also the device id under which received data is parsed
    SharedWriterSlot writer;
    uint32_t baudrate = 0;
    // Set from a start until its open fails or its reader ends: one reader per stream, since two
    // readers of one port split its bytes between them and both lose frames.
    std::shared_ptr<std::atomic<bool>> reading;
    // One worker runs every operation of the stream, so writes ask for the slot in the order
    // they were called.
    wv::runtime::Executor home;
    wv::py::MadeIn made;

    static SerialStream create(std::string port_name, uint32_t baudrate);
};

// The instance of both classes that hold a serial stream (PySerialStream, and the kit's device
// class), and their constructor and destructor.
struct SerialObject {
    PyObject_HEAD
    SerialStream stream;
};
inline SerialStream& stream_of(PyObject* self) { return reinterpret_cast<SerialObject*>(self)->stream; }
// tp_new with the parameters (port_name, baudrate); argument errors name the class `cls`.
PyObject* new_serial_object(const char* cls, PyTypeObject* type, PyObject* args, PyObject* kwargs);
// tp_dealloc. Writes already started keep their own reference to the writer slot; an inherited
// stream is the parent's and is left as it is.
void dealloc_serial_object(PyObject* self);

// True, with RuntimeError set, when the stream came from the parent process through fork().
bool refuse_inherited_stream(const SerialStream& stream);

// Writes all bytes through the slot's writer; nothing when the port was never opened. A write
// error is logged ("Failed to write to serial port: {}") and not reported.
asio::awaitable<wv::Status> serial_stream_write(SharedWriterSlot slot, std::vector<uint8_t> data);

// The start_data_stream call of PySerialStream (and of the kit's device class): copies the
// MessageParser `py_parser`, starts its message stream, and returns the awaitable of the open
// operation (None, or RuntimeError "Failed to open serial port: {}"). While a reader started
// this way runs, a new start fails with RuntimeError "a data stream is already running on {}"
// and changes nothing. nullptr with a Python error
// set when the argument is no MessageParser or no event loop runs.
PyObject* start_data_stream(const SerialStream& stream, PyObject* py_parser);

// The write_data call: the awaitable of serial_stream_write, resolving to None.
PyObject* write_data(const SerialStream& stream, std::vector<uint8_t> data);

PyTypeObject* py_serial_stream_type();

}  // namespace wv::python

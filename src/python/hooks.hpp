#pragma once
// The core's interfaces over the host application's callback slots (callback.hpp), each living
// for the process. The core declares a small interface for each callable it needs (the CAN FD
// link's transmit and receive, the touch-sensor stream's delivery, the kit's replies) and is
// handed its implementation here, which calls the slot's callable with the interpreter lock.
#include <string>

#include "proto/messages.hpp"

namespace wv::modbus {
class CanFdHooks;
}
namespace wv::proto {
class MessageSink;
}
namespace wv::zelto::api {
class TouchSensorHook;
}

namespace wv::python {

// The kit-message call for one reply. An exception of the callable is dropped, except a
// KeyboardInterrupt or SystemExit on a thread inside MessageParser.receive_data (that call raises
// it) and a full-queue BufferError (logged). Its arguments failing to allocate there makes that
// call raise MemoryError. Throws nothing but std::bad_alloc (the reply's text), which the kit
// dispatch of `kit_dispatch()` takes.
// Nothing is rendered or called while the slot holds no callable (None counts as none).
void call_msg_resp_callback(const std::string& device_id, const wv::proto::QabMessage& msg);

// A CAN FD link gets the transmit and receive callables when it is made.
wv::modbus::CanFdHooks* canfd_host_callables();
// A touch-sensor stream gets the touch-sensor callable when it starts.
wv::zelto::api::TouchSensorHook* touch_sensor_hook();
// Every MessageParser is made with this sink: the kit dispatch, whose replies go to the
// kit-message callable. A failed allocation in it stops a receive_data call, which
// raises MemoryError, or elsewhere drops the message with an error line.
wv::proto::MessageSink& kit_dispatch();

}  // namespace wv::python

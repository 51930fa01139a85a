/*
 * Defines the PyModbusClient Python type, which holds a SharedModbusCtx, together with module
 * functions that open and close links and list USB serial ports. A client is made either by the
 * constructor, which opens a serial port or a CAN FD link depending on is_canfd, or by modbus_open
 * and canfd_open, whose coroutines return a context that client_to_py wraps through new_client and
 * make_client. Each client adds itself to its context's client count, and dealloc releases it; the
 * last client to go also ends the link's touch streams. An object inherited by another process is
 * refused by its methods and by modbus_close, and its dealloc leaves the context untouched.
 */
#include "python/zelto/modbus_client.hpp"

#include <new>
#include <vector>

#include "modbus/modbus_ctx.hpp"
#include "python/bridge.hpp"
#include "python/callback.hpp"
#include "python/hooks.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/errors.hpp"
#include "python/py/made_in.hpp"
#include "python/py/typed_args.hpp"
#include "python/py/types.hpp"
#include "python/zelto/records.hpp"
#include "python/zelto/methods_ops.hpp"
#include "serial/enumerate.hpp"
#include "serial/serialport.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "zelto/api/touch_stream.hpp"
#include "zelto/config.hpp"
#include "zelto/enums.hpp"

namespace wv::python {
namespace {

using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;
namespace api = wv::zelto::api;

// Log targets: the first for module-function errors, the second for port checks and listings.
constexpr const char* kZeltoModTarget = "wv_zelto_sdk::python::zelto::py_mod_zelto";
constexpr const char* kSerialTarget = "wv_zelto_sdk::serial::serialport";

// The link of a client is chosen here, once, by how it is opened: a serial port, or CAN FD through
// the callback slots. The configured protocol is asked at each request (GLOBAL_CONFIG may be fixed
// only after the open), and a request the link cannot carry fails without traffic.
SharedModbusCtx open_canfd(uint32_t kbps, uint8_t slave) {
    // The link takes the host callables registered for CAN FD. There is no error path, so a CAN FD
    // open always yields a context.
    return SharedModbusCtx::canfd(kbps, slave, canfd_host_callables(), &wv::zelto::ZeltoConfig::is_canfd);
}
wv::Result<SharedModbusCtx> open_port(const std::string& port, uint32_t bps) {
    // On failure the Result carries an error whose message the constructor and open_task put into
    // their own errors.
    return SharedModbusCtx::open_serial(port, bps, &wv::zelto::ZeltoConfig::is_canfd);
}

// The instance layout: its size is the type's basic size, and ctx and made are built in place by
// make_client.
struct ClientObject {
    PyObject_HEAD
    SharedModbusCtx ctx;
    // Records where the object was made; inherited() is true in a process that got the object from
    // its parent.
    py::MadeIn made;
};

// A client object of `type` on `ctx`, counted among the link's clients.
PyObject* make_client(PyTypeObject* type, SharedModbusCtx ctx) {
    // A null result means allocation failed, and the call returns nullptr.
    PyObject* o = py::alloc_instance(type);
    if (o == nullptr) return nullptr;
    auto* c = reinterpret_cast<ClientObject*>(o);
    // The fields are constructed with placement new because alloc_instance hands back memory they
    // have not been built in; client_dealloc runs the matching destructor.
    new (&c->ctx) SharedModbusCtx(std::move(ctx));
    new (&c->made) py::MadeIn();
    // The count that release_client lowers in client_dealloc; it tells when the last client of a
    // link goes away.
    c->ctx.add_client();
    return o;
}

void client_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<ClientObject*>(self);
    if (o->made.inherited()) return py::heap_dealloc(self);  // the link is the parent's: left as it is
    auto& ctx = o->ctx;
    // The last client of a link takes the link's touch streams with it; dropping the last handle
    // closes the serial port.
    if (ctx.valid() && ctx.release_client() == 0) api::end_touch_streams(api::stream_bus(ctx));
    // Explicit destructor to pair with the placement new. It runs before heap_dealloc frees the
    // memory.
    ctx.~SharedModbusCtx();
    py::heap_dealloc(self);
}

// ---- constructor --------------------------------------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kParams[] = {"port_name", "baudrate", "slave_id", "is_canfd"};
    static const py::Signature sig{"PyModbusClient", "__new__", kParams, 3};
    auto a = py::typed_new_args<std::string, uint32_t, uint8_t, std::optional<bool>>(sig, args, kwargs);
    if (!a) return nullptr;
    auto& [port, baud, slave, canfd_given] = *a;
    // An omitted is_canfd opens a serial port.
    const bool is_canfd = canfd_given.value_or(false);
    SharedModbusCtx shared;
    if (is_canfd) {
        // For CAN FD, baudrate is the bit rate in kbps passed to open_canfd, and port_name is not
        // used.
        shared = open_canfd(baud, slave);
    } else {
        auto opened = open_port(port, baud);
        // For example, a port that cannot be opened raises "Failed to open serial port: " followed
        // by the open's error message, and no object is made.
        if (!opened) return py::raise_fatal("Failed to open serial port: " + opened.error().message);
        shared = std::move(*opened);
    }
    return make_client(type, std::move(shared));
}

// ---- module functions ---------------------------------------------------------------------

asio::awaitable<wv::Result<SharedModbusCtx>> open_task(std::string port, uint32_t bps) {
    // The open runs inside the coroutine. A failure is logged and returned as an op_error carrying
    // the open's message, so bridge::call sees an error instead of a context.
    auto opened = open_port(port, bps);
    if (!opened) {
        WV_ERROR(kZeltoModTarget, "Failed to open Modbus: {}", opened.error().message);
        co_return wv::op_error("Failed to open Modbus context: " + opened.error().message);
    }
    co_return std::move(*opened);
}

asio::awaitable<wv::Result<SharedModbusCtx>> canfd_task(uint32_t kbps, uint8_t slave) {
    co_return open_canfd(kbps, slave);
}

asio::awaitable<wv::Status> close_task(SharedModbusCtx ctx) {
    // Awaits the context's lock before closing, so the close waits for the current holder of the
    // bus to finish.
    auto bus = co_await ctx.lock();
    auto r = bus->close();
    if (!r) {
        WV_ERROR(kZeltoModTarget, "Failed to close Modbus: {}", r.error().message);
        co_return wv::op_error("Failed to close Modbus context: " + r.error().message);
    }
    co_return wv::Status{};
}

// Result converter for bridge::call: turns the opened context into a new client object.
PyObject* client_to_py(const SharedModbusCtx& ctx) { return new_client(ctx); }

PyObject* modbus_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"port_name", "baudrate"};
    static const py::Signature sig{nullptr, "modbus_open", kParams, 2};
    auto a = py::typed_args<std::string, wv::zelto::Baudrate>(sig, args, nargs, kw);
    if (!a) return nullptr;
    auto& [port, baud] = *a;
    // The enum value is reduced modulo the table size, so it always indexes an entry. For example,
    // with a four-entry table, value 5 selects index 1.
    auto op = open_task(port, wv::zelto::BAUDRATE_BPS[static_cast<size_t>(baud) % wv::zelto::BAUDRATE_BPS.size()]);
    // The call name has no class, only the function's name.
    return bridge::call<SharedModbusCtx>(std::move(op), &client_to_py, {nullptr, sig.name});
}

PyObject* canfd_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"baudrate", "slave_id"};
    static const py::Signature sig{nullptr, "canfd_open", kParams, 2};
    auto a = py::typed_args<wv::zelto::BaudrateCAN, uint8_t>(sig, args, nargs, kw);
    if (!a) return nullptr;
    auto [baud, slave] = *a;
    // Same modulo lookup as modbus_open, here into the CAN FD bit rate table in kbps.
    auto op = canfd_task(wv::zelto::CANFD_BITRATES_KBPS[static_cast<size_t>(baud) % wv::zelto::CANFD_BITRATES_KBPS.size()], slave);
    return bridge::call<SharedModbusCtx>(std::move(op), &client_to_py, {nullptr, sig.name});
}

PyObject* modbus_close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"client"};
    static const py::Signature sig{nullptr, "modbus_close", kParams, 1};
    // Not typed: the argument is checked against the class, and then refused if inherited.
    PyObject* a[1];
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    // A null type means creating the class failed, and its error is already set.
    PyTypeObject* t = py_modbus_client_type();
    if (t == nullptr) return nullptr;
    if (!py::check_instance(a[0], reinterpret_cast<PyObject*>(t), "PyModbusClient"))
        return py::prefix_argument_error("client"), nullptr;
    if (refuse_inherited_client(a[0])) return nullptr;
    const SharedModbusCtx& ctx = client_ctx(a[0]);
    // close_task takes its SharedModbusCtx by value, so the coroutine holds its own copy of the
    // handle while the close runs.
    auto op = close_task(ctx);
    // Runs on the context's executor, as the client methods do.
    return bridge::call_unit(std::move(op), ctx.executor(), {nullptr, sig.name});
}

PyObject* port_list_json(const std::vector<wv::serial::SerialPortInfo>& ports) {
    // Builds JSON text and returns it as a bytes object, not a str. For example, two ports give
    // [{"port_name":...},{"port_name":...}], and no ports give [].
    std::string out = "[";
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i) out += ',';
        out += "{\"port_name\":";
        wv::utils::json::append_string(out, ports[i].port_name);
        out += '}';
    }
    out += ']';
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* list_available_ports(PyObject*, PyObject*) {
    auto ports = wv::serial::list_usb_serial_ports();
    std::vector<wv::serial::SerialPortInfo> kept;
    for (auto& p : ports) {
        WV_TRACE(kSerialTarget, "Checking port: {}", p.debug());
        // Only three fixed vendor/product pairs are kept. The name must also start with
        // "/dev/tty", whose 8 characters are the minimum length checked, so a name without that
        // prefix is never listed.
        const auto id = std::make_pair(p.usb.vid, p.usb.pid);
        const bool known = id == std::make_pair<uint16_t, uint16_t>(0x0403, 0x6015) ||
                           id == std::make_pair<uint16_t, uint16_t>(0x0403, 0x6001) ||
                           id == std::make_pair<uint16_t, uint16_t>(0x067B, 0x2303);
        // rfind with start 0 matches only at the beginning of the name, which makes it a prefix
        // test.
        if (known && p.port_name.size() >= 8 && p.port_name.rfind("/dev/tty", 0) == 0) kept.push_back(p);
    }
    return port_list_json(kept);
}

PyObject* available_usb_ports(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"vid", "pid"};
    static const py::Signature sig{nullptr, "available_usb_ports", kParams, 2};
    auto a = py::typed_args<uint16_t, uint16_t>(sig, args, nargs, kw);
    if (!a) return nullptr;
    auto [vid, pid] = *a;
    std::vector<wv::serial::SerialPortInfo> kept;
    for (auto& p : wv::serial::list_usb_serial_ports())
        if (p.usb.vid == vid && p.usb.pid == pid) kept.push_back(p);
    WV_INFO(kSerialTarget, "Available USB ports: {}", wv::serial::debug_list(kept));
    return port_list_json(kept);
}

py::TypeSpec modbus_client_spec() {
    // The operation table's methods (methods_ops.cpp), in its order.
    const auto methods = client_methods();
    // The client's basic size is sizeof(ClientObject), and Py_TPFLAGS_BASETYPE lets Python
    // subclass it. The method table is the one from client_methods, which ends with its sentinel
    // row.
    return py::TypeSpec{{"PyModbusClient", "(port_name, baudrate, slave_id, is_canfd=False)", ""},
                        "wv_zelto_sdk.zelto",
                        static_cast<int>(sizeof(ClientObject)),
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                        {
                            {Py_tp_new, py::as_slot<&client_new>()},
                            {Py_tp_dealloc, py::as_slot<&client_dealloc>()},
                            {Py_tp_methods, methods.data()},
                        }};
}
}  // namespace

// The type is created on first use; callers treat nullptr as a failed creation.
PyTypeObject* py_modbus_client_type() { return py::lazy_type<&modbus_client_spec>(); }

// No type check is made, so callers must pass a PyModbusClient instance; the methods reach it only
// as their self.
const SharedModbusCtx& client_ctx(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->ctx; }

bool refuse_inherited_client(PyObject* self) {
    const auto* o = reinterpret_cast<ClientObject*>(self);
    if (!o->made.inherited()) return false;
    const ModbusCtx* ctx = o->ctx.unsafe_get();
    const bool canfd = ctx != nullptr && ctx->is_canfd();
    // For a serial link with ctx /dev/ttyUSB0, the error reads "port /dev/ttyUSB0 was opened in
    // the parent process; open it again in this process with modbus_open". A null context leaves
    // the port text empty.
    const std::string port = canfd ? "CAN FD" : ctx != nullptr ? ctx->port_name : std::string();
    py::raise_runtime_error("port " + port + " was opened in the parent process; open it again in this process with " +
                            (canfd ? "canfd_open" : "modbus_open"));
    return true;
}

PyObject* new_client(SharedModbusCtx ctx) {
    PyTypeObject* t = py_modbus_client_type();
    // Returns nullptr when the type cannot be created; otherwise a client counted among ctx's
    // clients.
    return t == nullptr ? nullptr : make_client(t, std::move(ctx));
}

// Module-level method entries; each docstring carries only the text signature, followed by the
// "--" separator.
PyMethodDef canfd_open_def = {"canfd_open", py::as_cfunc<canfd_open>(), METH_FASTCALL | METH_KEYWORDS,
                              "canfd_open(baudrate, slave_id)\n--\n\n"};
PyMethodDef modbus_open_def = {"modbus_open", py::as_cfunc<modbus_open>(), METH_FASTCALL | METH_KEYWORDS,
                               "modbus_open(port_name, baudrate)\n--\n\n"};
PyMethodDef modbus_close_def = {"modbus_close", py::as_cfunc<modbus_close>(), METH_FASTCALL | METH_KEYWORDS,
                                "modbus_close(client)\n--\n\n"};
PyMethodDef list_available_ports_def = {"list_available_ports", py::as_cfunc<list_available_ports>(), METH_NOARGS,
                                        "list_available_ports()\n--\n\n"};
PyMethodDef available_usb_ports_def = {"available_usb_ports", py::as_cfunc<available_usb_ports>(),
                                       METH_FASTCALL | METH_KEYWORDS, "available_usb_ports(vid, pid)\n--\n\n"};

}  // namespace wv::python

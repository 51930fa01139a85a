/*
 * Builds the PySerialStream class and the operations it shares with the kit's device class:
 * construction, refusing streams inherited through fork(), starting the data stream, and writing.
 * start_data_stream copies the given MessageParser, claims the stream's one-reader flag, starts
 * the parser's message stream, then runs open_op on the stream's home worker. open_op opens the
 * port, stores the writer in the shared slot under the slot's async lock, and spawns the reader
 * wrapped so the claim is released when the reader ends. Writes take the same slot lock, so a
 * write before any open finds no writer and sends nothing, and writes never interleave with the
 * store or with each other.
 */
#include "python/py_serial.hpp"

#include <new>
#include <system_error>

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "python/bridge.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/errors.hpp"
#include "python/py/typed_args.hpp"
#include "python/py/types.hpp"
#include "python/py_msg_parser.hpp"
#include "runtime/runtime.hpp"
#include "serial/port_io.hpp"
#include "utils/log.hpp"

namespace wv::python {
namespace {

// Log target of the write error reported by serial_stream_write.
constexpr const char* kTarget = "wv_zelto_sdk::python::py_serial";

// Result converter for bridge::start: every operation here resolves to None, and the Status
// argument is not read.
PyObject* none_result(const wv::Status&) { Py_RETURN_NONE; }

// The stream's reader claim: released when the open fails or the reader ends, however it ends.
class ReadingClaim {
public:
    explicit ReadingClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    // The defaulted move empties the source's shared_ptr, so a moved-from claim clears nothing in
    // its destructor and only the last holder releases the flag; with move assignment deleted, a
    // held claim cannot be overwritten.
    ReadingClaim(ReadingClaim&& o) noexcept = default;
    ReadingClaim& operator=(ReadingClaim&&) = delete;
    // Storing false is what lets the next start_data_stream win its exchange and start a new
    // reader.
    ~ReadingClaim() {
        if (flag_) flag_->store(false);
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The claim is a by-value coroutine parameter, so it lives in the coroutine frame until the frame
// is destroyed after listening returns or throws.
asio::awaitable<void> claimed_reader(asio::awaitable<void> listening, ReadingClaim claim) {
    (void)claim;  // held until the reader ends, however it ends
    co_await std::move(listening);
}

// The answer to a second start while a reader runs: an error status, with the port, slot and flag
// left untouched.
asio::awaitable<wv::Status> refused_op(std::string port_name) {
    co_return wv::op_error("a data stream is already running on " + port_name);
}

// Takes the claim by value: every co_return before the spawn, such as a failed open, destroys the
// frame and with it the claim, so the flag is cleared again.
asio::awaitable<wv::Status> open_op(wv::proto::MsgParser parser, std::string port_name, SharedWriterSlot slot,
                                    uint32_t baudrate, ReadingClaim claim) {
    auto opened = wv::serial::open_serial_stream(port_name, baudrate);  // logs "Connected to port: {}"
    if (!opened) co_return wv::op_error("Failed to open serial port: " + opened.error().message);
    auto [reader, writer] = std::move(*opened);
    {
        // The slot lock is awaited before the store, so a write holding it finishes with the
        // writer it found.
        auto locking = slot->lock.lock();
        auto guard = co_await std::move(locking);
        slot->writer = std::move(writer);  // releases any writer held before
    }
    // The reader task is spawned on the executor of the reader's own stream, taken before the
    // reader is moved away below.
    auto on = reader->stream.get_executor();
    // The reader owns the parser copy through a shared_ptr from here on; the Python MessageParser
    // is not touched again.
    auto owned = std::make_shared<wv::proto::MsgParser>(std::move(parser));
    // Made here, not in the task: a reader that cannot be made fails the start with MemoryError
    // instead of ending unseen after the start succeeded.
    auto listening = wv::serial::listen_serial_stream(std::move(reader), std::move(owned), std::move(port_name));
    // The claim moves into the wrapper, so it is released only when the reader ends, not when
    // open_op returns.
    wv::runtime::spawn(claimed_reader(std::move(listening), std::move(claim)), std::move(on));
    co_return wv::Status{};
}

// ---- PySerialStream -----------------------------------------------------------------------

PyObject* serial_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return new_serial_object("PySerialStream", type, args, kwargs);
}

PyObject* start_data_stream_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"py_parser"};
    static const py::Signature sig{"PySerialStream", "start_data_stream", kParams, 1};
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    // Not typed: the parser object is checked, and kept, by the stream.
    PyObject* a[1];
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    return start_data_stream(stream_of(self), a[0]);
}

PyObject* write_data_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const char* kParams[] = {"data"};
    static const py::Signature sig{"PySerialStream", "write_data", kParams, 1};
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    auto a = py::typed_args<std::vector<uint8_t>>(sig, args, nargs, kw);
    if (!a) return nullptr;
    return write_data(stream_of(self), std::move(std::get<0>(*a)));
}

PyMethodDef kMethods[] = {
    {"start_data_stream", py::as_cfunc<start_data_stream_method>(), METH_FASTCALL | METH_KEYWORDS,
     "start_data_stream($self, py_parser)\n--\n\n"},
    {"write_data", py::as_cfunc<write_data_method>(), METH_FASTCALL | METH_KEYWORDS, "write_data($self, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The reading flag starts false, the writer slot starts empty, and the home worker is whatever
// next_worker returns at construction.
SerialStream SerialStream::create(std::string port_name, uint32_t baudrate) {
    return SerialStream{std::move(port_name), std::make_shared<WriterSlot>(), baudrate,
                        std::make_shared<std::atomic<bool>>(false), wv::runtime::next_worker(), {}};
}

PyObject* new_serial_object(const char* cls, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kParams[] = {"port_name", "baudrate"};
    const py::Signature sig{cls, "__new__", kParams, 2};
    auto a = py::typed_new_args<std::string, uint32_t>(sig, args, kwargs);
    if (!a) return nullptr;
    auto& [port, baud] = *a;
    PyObject* o = py::alloc_instance(type);
    if (o == nullptr) return nullptr;
    // Placement new, because alloc_instance returns the object's memory without running
    // SerialStream's constructor.
    new (&stream_of(o)) SerialStream(SerialStream::create(std::move(port), baud));
    return o;
}

void dealloc_serial_object(PyObject* self) {
    // An inherited stream's members are the parent's: their destructor is skipped and only the
    // object's memory is freed.
    if (!stream_of(self).made.inherited()) stream_of(self).~SerialStream();
    py::heap_dealloc(self);
}

bool refuse_inherited_stream(const SerialStream& stream) {
    if (!stream.made.inherited()) return false;
    py::raise_runtime_error("port " + stream.port_name +
                            " was opened in the parent process; open it again in this process");
    return true;
}

asio::awaitable<wv::Status> serial_stream_write(SharedWriterSlot slot, std::vector<uint8_t> data) {
    auto locking = slot->lock.lock();
    auto guard = co_await std::move(locking);
    // Checked under the lock, so a write queued behind an open that stores a writer does find it.
    if (!slot->writer) co_return wv::Status{};  // never opened: nothing to write to
    wv::serial::SharedSerialWriter writer = slot->writer;
    // From here on the frame goes out whole even when the caller cancels: a write cut short
    // would leave half a frame on the wire, and the device would lose the next frame with it.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    // The writer's own lock is taken as well, inside the slot lock, before write_all starts.
    auto wlocking = writer->lock.lock();
    auto wguard = co_await std::move(wlocking);
    auto writing = wv::serial::write_all(&writer->stream, data);
    const wv::serial::WriteEnd end = co_await std::move(writing);
    // Out-of-memory and abort end the operation with an exception; any other error is only logged
    // and the write still resolves to None.
    wv::runtime::throw_if_no_memory(end.ec);
    if (end.ec == asio::error::operation_aborted) throw std::system_error(end.ec);
    if (end.ec) WV_ERROR(kTarget, "Failed to write to serial port: {}", end.ec.message());
    co_return wv::Status{};
}

PyObject* start_data_stream(const SerialStream& stream, PyObject* py_parser) {
    // The parser is copied before the claim, so an argument that is no MessageParser returns
    // without touching the flag.
    auto parser = copy_message_parser(py_parser, "py_parser");
    if (!parser) return nullptr;
    constexpr bridge::CallName kName{"PySerialStream", "start_data_stream"};
    // exchange sets the flag and returns its old value: true means a reader already holds it, so
    // the refusal runs on the home worker and the flag stays set for that reader.
    if (stream.reading->exchange(true))
        return bridge::start(refused_op(stream.port_name), &none_result, stream.home, kName);
    // From here on the flag is released by this claim's last holder, whichever path ends it.
    ReadingClaim claim(stream.reading);
    // The message stream's awaitable (or its error) is dropped: the task runs regardless.
    PyObject* started = start_message_stream(*parser);
    // A failed message stream start is cleared so the open still goes ahead.
    if (started == nullptr) PyErr_Clear();
    Py_XDECREF(started);
    auto op = open_op(std::move(*parser), stream.port_name, stream.writer, stream.baudrate, std::move(claim));
    return bridge::start(std::move(op), &none_result, stream.home, kName);
}

// Running on the stream's one home worker keeps writes asking for the slot in the order they were
// called.
PyObject* write_data(const SerialStream& stream, std::vector<uint8_t> data) {
    auto op = serial_stream_write(stream.writer, std::move(data));
    return bridge::start(std::move(op), &none_result, stream.home, {"PySerialStream", "write_data"});
}

namespace {
py::TypeSpec serial_stream_spec() {
    return py::TypeSpec{{"PySerialStream", "(port_name, baudrate)", ""},
                        "wv_zelto_sdk",
                        static_cast<int>(sizeof(SerialObject)),
                        Py_TPFLAGS_DEFAULT,
                        {
                            {Py_tp_new, py::as_slot<&serial_new>()},
                            {Py_tp_dealloc, py::as_slot<&dealloc_serial_object>()},
                            {Py_tp_methods, kMethods},
                        }};
}
}  // namespace

PyTypeObject* py_serial_stream_type() { return py::lazy_type<&serial_stream_spec>(); }

}  // namespace wv::python

// PyModbusClient methods of the hand's stored action sequences.
#include <span>
#include <vector>

#include "python/bridge.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/record_class.hpp"
#include "python/zelto/methods_ops.hpp"
#include "python/zelto/modbus_client.hpp"
#include "python/zelto/records.hpp"
#include "zelto/api/action_sequence.hpp"

namespace wv::python {
namespace {

namespace api = wv::zelto::api;
using wv::zelto::ActionSequenceId;

constexpr const char* kSlaveAction[] = {"slave_id", "action_id"};
constexpr const char* kTransferParams[] = {"slave_id", "action_id", "sequences"};

bool slave_and_action(const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                      PyObject** a, uint8_t& slave, ActionSequenceId& id) {
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return false;
    auto s = py::extract_int<uint8_t>(a[0]);
    if (!s) return py::prefix_argument_error("slave_id"), false;
    auto i = py::extract_enum<ActionSequenceId>(a[1]);
    if (!i) return py::prefix_argument_error("action_id"), false;
    slave = *s;
    id = *i;
    return true;
}

PyObject* sequence_to_py(const wv::zelto::ActionSequence& s) { return py::Conv<wv::zelto::ActionSequence>::to(s); }

PyObject* get_action_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "get_action_sequence", kSlaveAction, 2};
    PyObject* a[2];
    uint8_t slave = 0;
    ActionSequenceId id{};
    if (!slave_and_action(sig, args, nargs, kw, a, slave, id)) return nullptr;
    auto op = api::get_action_sequence(client_ctx(self), slave, id);
    return bridge::call<wv::zelto::ActionSequence>(std::move(op), &sequence_to_py);
}

PyObject* run_action_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "run_action_sequence", kSlaveAction, 2};
    PyObject* a[2];
    uint8_t slave = 0;
    ActionSequenceId id{};
    if (!slave_and_action(sig, args, nargs, kw, a, slave, id)) return nullptr;
    auto op = api::run_action_sequence(client_ctx(self), slave, id);
    return bridge::call_unit(std::move(op));
}

PyObject* transfer_action_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "transfer_action_sequence", kTransferParams, 3};
    PyObject* a[3];
    uint8_t slave = 0;
    ActionSequenceId id{};
    if (!slave_and_action(sig, args, nargs, kw, a, slave, id)) return nullptr;
    // Converted whole before the awaitable exists; the lengths are the operation's to check.
    auto rows = py::extract_u16_lists(a[2]);
    if (!rows) return py::prefix_argument_error("sequences"), nullptr;
    auto op = api::transfer_action_sequence(client_ctx(self), slave, id, std::move(*rows));
    return bridge::call_unit(std::move(op));
}

#define WV_DEF_(NAME, PARAMS) \
    PyMethodDef { #NAME, py::as_cfunc(NAME), METH_FASTCALL | METH_KEYWORDS, #NAME "($self, " PARAMS ")\n--\n\n" }

const PyMethodDef kActionMethods[] = {
    WV_DEF_(get_action_sequence, "slave_id, action_id"),
    WV_DEF_(run_action_sequence, "slave_id, action_id"),
    WV_DEF_(transfer_action_sequence, "slave_id, action_id, sequences"),
};
#undef WV_DEF_

}  // namespace

std::span<const PyMethodDef> action_methods() { return kActionMethods; }

}  // namespace wv::python

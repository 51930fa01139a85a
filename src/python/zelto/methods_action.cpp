// PyModbusClient methods of the hand's stored action sequences. `sequences` is converted whole
// before the awaitable exists; the row lengths are the operation's to check.
#include "python/zelto/methods_ops.hpp"
#include "zelto/api/action_sequence.hpp"

namespace wv::python {
namespace {
namespace api = wv::zelto::api;

WV_OP_METHOD(get_action_sequence, "action_id")
WV_OP_METHOD(run_action_sequence, "action_id")
WV_OP_METHOD(transfer_action_sequence, "action_id", "sequences")

}  // namespace

std::span<const PyMethodDef> action_methods() {
    static const std::vector<PyMethodDef> rows{
        WV_OP_ROW(get_action_sequence),
        WV_OP_ROW(run_action_sequence),
        WV_OP_ROW(transfer_action_sequence),
    };
    return rows;
}

}  // namespace wv::python

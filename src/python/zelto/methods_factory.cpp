// PyModbusClient methods of the factory operations.
#include "python/zelto/methods_ops.hpp"
#include "zelto/api/factory.hpp"

namespace wv::python {
namespace {
namespace api = wv::zelto::api;

// Each line names an operation of the api namespace, followed by its Python parameter names in
// call order. factory_set_key_params, which the written-out row below uses, is the name list
// declared with its line.
WV_OP_METHOD(factory_set_key, "key")
WV_OP_METHOD(factory_set_device_sn, "sn")
WV_OP_METHOD(factory_set_sku_type, "sku_type")
WV_OP_METHOD(factory_set_stall_durations, "durations")
WV_OP_METHOD(factory_set_stall_currents, "level", "currents")
WV_OP_METHOD(factory_set_finger_pwms, "level", "pwms")
WV_OP_METHOD(factory_get_stall_durations)
WV_OP_METHOD(factory_get_stall_currents, "level")
WV_OP_METHOD(factory_get_finger_pwms, "level")
}  // namespace

std::span<const PyMethodDef> factory_methods() {
    // Built once on the first call and kept for the process's life, so the returned span stays
    // valid. The key row is written out in full to give it the "Factory Functions" docstring.
    static const std::vector<PyMethodDef> rows{
        PyMethodDef{"factory_set_key", py::as_cfunc(factory_set_key), METH_FASTCALL | METH_KEYWORDS,
                    ops::method_doc("factory_set_key", factory_set_key_params, "Factory Functions")},
        WV_OP_ROW(factory_set_device_sn),
        WV_OP_ROW(factory_set_sku_type),
        WV_OP_ROW(factory_set_stall_durations),
        WV_OP_ROW(factory_set_stall_currents),
        WV_OP_ROW(factory_set_finger_pwms),
        WV_OP_ROW(factory_get_stall_durations),
        WV_OP_ROW(factory_get_stall_currents),
        WV_OP_ROW(factory_get_finger_pwms),
    };
    return rows;
}

}  // namespace wv::python

// init_config: the one configuration call (firmware, link, console level, byte limit).
#include <optional>

#include "python/log_level.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/errors.hpp"
#include "python/py/typed_args.hpp"
#include "python/py/types.hpp"
#include "python/registry.hpp"
#include "utils/diag.hpp"
#include "utils/log.hpp"
#include "zelto/config.hpp"

namespace wv::python {
namespace {

constexpr const char* kParams[] = {"fw_type", "protocol_type", "level", "max_bytes"};
const py::Signature kSig{nullptr, "init_config", kParams, 1};

// LOGGING_INIT: the console writer is installed by the first call only; a failed installation
// is remembered and fails every later call.
std::optional<wv::Status> g_logging_init;

wv::Status init_desktop_logging(wv::log::Level level) {
    return wv::diag::install_console(wv::diag::ConsoleOptions{level, wv::diag::colors_from_env(), stdout});
}

PyObject* init_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto a = py::typed_args<zelto::ZeltoFirmwareType, std::optional<zelto::ZeltoProtocolType>,
                            std::optional<LogLevel>, std::optional<uint64_t>>(kSig, args, nargs, kwnames);
    if (!a) return nullptr;
    auto& [fw, proto, level, max_bytes_given] = *a;
    const uint64_t max_bytes = max_bytes_given.value_or(1024);
    auto protocol = proto.value_or(zelto::ZeltoProtocolType::Modbus);
    auto writer_level = static_cast<wv::log::Level>(level ? static_cast<uint8_t>(*level) + 1 : 3);

    // A call that comes after the configuration was fixed with other values fails below; it
    // installs nothing on its way.
    if (!zelto::ZeltoConfig::would_come_too_late(fw, protocol)) {
        if (!g_logging_init) g_logging_init = init_desktop_logging(writer_level);
        if (!*g_logging_init) return py::raise(g_logging_init->error());
    }

    WV_INFO("wv_zelto_sdk::utils::logging_desktop", "wv_zelto_sdk version: {}", WV_VERSION);
    if (auto r = zelto::ZeltoConfig::init(fw, protocol, max_bytes); !r) return py::raise(r.error());
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef init_config_def = {"init_config", py::as_cfunc<init_config>(), METH_FASTCALL | METH_KEYWORDS,
                               "init_config(fw_type, protocol_type=None, level=None, max_bytes=None)\n--\n\n"};

}  // namespace wv::python

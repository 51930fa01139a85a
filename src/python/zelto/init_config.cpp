// init_config: the one configuration call (firmware, link, console level, byte limit).
#include <optional>

#include "python/log_level.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/errors.hpp"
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

template <class E>
bool optional_enum(PyObject* o, const char* name, std::optional<E>& out) {
    if (o == nullptr || o == Py_None) return true;
    auto v = py::extract_enum<E>(o);
    if (!v) {
        py::prefix_argument_error(name);
        return false;
    }
    out = *v;
    return true;
}

PyObject* init_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!py::parse_fastcall(kSig, args, nargs, kwnames, a)) return nullptr;
    auto fw = py::extract_enum<zelto::ZeltoFirmwareType>(a[0]);
    if (!fw) {
        py::prefix_argument_error("fw_type");
        return nullptr;
    }
    std::optional<zelto::ZeltoProtocolType> proto;
    if (!optional_enum(a[1], "protocol_type", proto)) return nullptr;
    std::optional<LogLevel> level;
    if (!optional_enum(a[2], "level", level)) return nullptr;
    uint64_t max_bytes = 1024;
    if (a[3] != nullptr && a[3] != Py_None) {
        auto v = py::extract_int<uint64_t>(a[3]);
        if (!v) {
            py::prefix_argument_error("max_bytes");
            return nullptr;
        }
        max_bytes = *v;
    }
    auto protocol = proto.value_or(zelto::ZeltoProtocolType::Modbus);
    auto writer_level = static_cast<wv::log::Level>(level ? static_cast<uint8_t>(*level) + 1 : 3);

    // A call that comes after the configuration was fixed with other values fails below; it
    // installs nothing on its way.
    if (!zelto::ZeltoConfig::would_come_too_late(*fw, protocol)) {
        if (!g_logging_init) g_logging_init = init_desktop_logging(writer_level);
        if (!*g_logging_init) return py::raise(g_logging_init->error());
    }

    WV_INFO("wv_zelto_sdk::utils::logging_desktop", "wv_zelto_sdk version: {}", WV_VERSION);
    if (auto r = zelto::ZeltoConfig::init(*fw, protocol, max_bytes); !r) return py::raise(r.error());
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef init_config_def = {"init_config", py::as_cfunc<init_config>(), METH_FASTCALL | METH_KEYWORDS,
                               "init_config(fw_type, protocol_type=None, level=None, max_bytes=None)\n--\n\n"};

}  // namespace wv::python

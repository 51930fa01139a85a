#include "python/zelto/methods_ops.hpp"

#include <mutex>

namespace wv::python {
namespace ops {

const char* method_doc(const char* name, std::span<const char* const> params, const char* docstring) {
    static std::mutex m;
    static std::deque<std::string> texts;  // stable addresses: the method tables point into them
    std::string t = std::string(name) + "($self";
    for (const char* p : params) t += std::string(", ") + p;
    t += ")\n--\n\n";
    t += docstring;
    std::lock_guard lk(m);
    texts.push_back(std::move(t));
    return texts.back().c_str();
}

}  // namespace ops

std::span<const PyMethodDef> ops_methods() {
    static const std::vector<PyMethodDef> all = [] {
        std::vector<PyMethodDef> v;
        for (auto family : {settings_methods(), motion_methods(), link_methods(), factory_methods(), touch_methods(),
                            action_methods()})
            v.insert(v.end(), family.begin(), family.end());
        v.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        return v;
    }();
    return all;
}

}  // namespace wv::python

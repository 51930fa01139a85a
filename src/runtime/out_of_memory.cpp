#include "runtime/out_of_memory.hpp"

#include "runtime/runtime.hpp"

namespace wv::runtime {

bool runtime_gone() noexcept {
    try {
        return stopped();
    } catch (...) {
        return false;  // its first look in this process needs memory: asked again next time
    }
}

}  // namespace wv::runtime

#pragma once
// Python objects that hold what the runtime of their process made (a port, a link, a parser's
// channel) remember that process. In a child of fork() they refuse every use, and when dropped
// there they leave what they hold as it is: it belongs to the parent (runtime/fork.hpp).
#include <cstdint>

#include "runtime/fork.hpp"

namespace wv::py {

class MadeIn {
public:
    bool inherited() const { return generation_ != wv::runtime::fork_generation(); }

private:
    uint64_t generation_ = wv::runtime::fork_generation();
};

}  // namespace wv::py

#pragma once
// Failures inside the core travel as values. An operation error becomes RuntimeError at the
// Python boundary (MemoryError when it is a failed allocation); a fatal failure (failed firmware gate, bad enum byte, second init) becomes
// the task-failure or fatal-failure exception. Nothing here ever stops the process.
#include <expected>
#include <string>
#include <utility>

namespace wv {

struct Error {
    enum class Kind { Op, Fatal };
    // What went wrong, for code that acts on the kind of failure: decisions never compare texts.
    enum class Code { Other, NoResponse, Timeout, Closed, Gate, Decode, Io, OutOfMemory };
    Kind kind = Kind::Op;
    std::string message;
    Code code = Code::Other;

    static Error op(std::string m, Code c = Code::Other) { return Error{Kind::Op, std::move(m), c}; }
    static Error fatal(std::string m) { return Error{Kind::Fatal, std::move(m), Code::Other}; }
    bool is_fatal() const { return kind == Kind::Fatal; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> op_error(std::string m, Error::Code c = Error::Code::Other) {
    return std::unexpected(Error::op(std::move(m), c));
}
inline std::unexpected<Error> fatal_error(std::string m) { return std::unexpected(Error::fatal(std::move(m))); }

}  // namespace wv

#pragma once
// The serial layer's tests run on the slave end of a raw pseudo-terminal pair, which the module
// opens by path; the test holds the master end.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A raw pseudo-terminal pair: the slave end's path, the master end held here.
struct RawPty {
    RawPty() {
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        path = ::ttyname(slave);
        ::close(slave);
    }
    ~RawPty() { close(); }
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;
    // Hangs up: the module's end reads the end of the stream.
    void close() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    int master = -1;
    std::string path;
};

// Bytes that show a lost, repeated or reordered one.
inline std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

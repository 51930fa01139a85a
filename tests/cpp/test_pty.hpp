#pragma once
// The serial layer's tests run on the slave end of a raw pseudo-terminal pair, which the module
// opens by path; the test holds the master end.
#include <poll.h>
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

// A raw pseudo-terminal pair with both ends held, raw both ways: the line a fake device reads
// and writes on the master end; the code under test opens `path`, the slave end, whose holding
// here keeps the line up between its opens.
struct HeldPty {
    HeldPty() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        for (const int fd : {master, slave}) {
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        path = ::ttyname(slave);
    }
    ~HeldPty() {
        close_master();
        ::close(slave);
    }
    HeldPty(const HeldPty&) = delete;
    HeldPty& operator=(const HeldPty&) = delete;
    // The device is gone (an adapter unplugged): the master end closes for good.
    void close_master() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    int master = -1, slave = -1;
    std::string path;
};

// Appends to `got` what `fd` (a master end) brought within `ms`; whether anything came.
inline bool read_some(int fd, std::vector<uint8_t>& got, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint8_t buf[4096];
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) return false;
    got.insert(got.end(), buf, buf + k);
    return true;
}

// Appends what `fd` (a master end) reads to `got` until it holds `want` bytes or `go_on()`,
// asked at least every 20 ms, turns false.
template <class GoOn>
void read_master(int fd, size_t want, std::vector<uint8_t>& got, GoOn go_on) {
    while (got.size() < want && go_on()) read_some(fd, got, 20);
}

// Bytes that show a lost, repeated or reordered one.
inline std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

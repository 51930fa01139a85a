#pragma once
// Test support for the hand operations: a hand behind a fake RTU slave configured for one
// firmware, the requests it saw in a comparable form, and a CAN FD host whose replies a test
// shapes freely (for example fewer registers than asked for, which an RTU reply cannot carry).
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "modbus/canfd_link.hpp"
#include "modbus/modbus_ctx.hpp"
#include "test_modbus_support.hpp"
#include "utils/crc.hpp"
#include "zelto/config.hpp"

namespace wvtest {

using Regs = std::vector<uint16_t>;

// One request: function code, address, and the written values (code 16) or the count of a read
// or the value of a single write.
struct Req {
    uint8_t fc;
    uint16_t addr;
    Regs values;
    bool operator==(const Req&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Req& r) {
    os << "fc" << int(r.fc) << "@" << r.addr << "[";
    for (auto v : r.values) os << v << ",";
    return os << "]";
}

inline Req parse_request(const std::vector<uint8_t>& b) {
    auto w = [&](size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); };
    Req r{b[1], w(2), {}};
    if (b[1] == 16)
        for (uint16_t i = 0; i < w(4); ++i) r.values.push_back(w(7 + 2 * i));
    else
        r.values.push_back(w(4));
    return r;
}

inline std::vector<Req> decode(const std::vector<SeenRequest>& seen) {
    std::vector<Req> out;
    for (const auto& s : seen) out.push_back(parse_request(s.bytes));
    return out;
}

inline void configure(wv::zelto::ZeltoFirmwareType fw, wv::zelto::ZeltoProtocolType protocol) {
    wv::zelto::ZeltoConfig::reset_for_testing();
    if (!wv::zelto::ZeltoConfig::init(fw, protocol, 0)) throw std::runtime_error("config");
}

// A hand on the serial road, with `fw` configured for the test's life.
struct Hand {
    FakeSlave slave;
    wv::modbus::SharedModbusCtx ctx;
    explicit Hand(wv::zelto::ZeltoFirmwareType fw) {
        configure(fw, wv::zelto::ZeltoProtocolType::Modbus);
        auto c = wv::modbus::ModbusCtx::open_serial(slave.slave_path(), 115200);
        if (!c) throw std::runtime_error(c.error().message);
        ctx = wv::modbus::SharedModbusCtx(std::move(*c));
    }
    ~Hand() { wv::zelto::ZeltoConfig::reset_for_testing(); }
};

// A hand on the CAN FD road, with `fw` configured for the test's life. Reads are answered with
// whatever `answer` gives for (function code, address, count), writes with their echo.
class CanFdHand : public wv::modbus::CanFdHooks {
public:
    using Answer = std::function<Regs(uint8_t fc, uint16_t addr, uint16_t count)>;

    CanFdHand(wv::zelto::ZeltoFirmwareType fw, Answer answer)
        : answer_(std::move(answer)), ctx(wv::modbus::ModbusCtx::canfd(5000, 1, this)) {
        configure(fw, wv::zelto::ZeltoProtocolType::CanFd);
    }
    ~CanFdHand() override { wv::zelto::ZeltoConfig::reset_for_testing(); }

    wv::Status transmit(uint8_t, uint32_t, std::span<const uint8_t> frame) override {
        std::lock_guard lk(m_);
        last_ = parse_request(std::vector<uint8_t>(frame.begin(), frame.end()));
        seen_.push_back(last_);
        return {};
    }
    wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t slave) override {
        std::lock_guard lk(m_);
        std::vector<uint8_t> reply{slave, last_.fc};
        if (last_.fc == 3 || last_.fc == 4) {
            const Regs regs = answer_(last_.fc, last_.addr, last_.values[0]);
            reply.push_back(static_cast<uint8_t>(2 * regs.size()));
            for (uint16_t v : regs) {
                reply.push_back(static_cast<uint8_t>(v >> 8));
                reply.push_back(static_cast<uint8_t>(v & 0xFF));
            }
        } else {
            const uint16_t word = last_.fc == 16 ? static_cast<uint16_t>(last_.values.size()) : last_.values[0];
            for (uint16_t v : {last_.addr, word}) {
                reply.push_back(static_cast<uint8_t>(v >> 8));
                reply.push_back(static_cast<uint8_t>(v & 0xFF));
            }
        }
        const uint16_t crc = wv::utils::crc16_modbus(reply);
        reply.push_back(static_cast<uint8_t>(crc >> 8));  // high byte first on this link
        reply.push_back(static_cast<uint8_t>(crc & 0xFF));
        return std::make_pair(static_cast<uint32_t>(slave) << 16 | 0x100u, std::move(reply));
    }
    std::vector<Req> requests() {
        std::lock_guard lk(m_);
        return seen_;
    }

private:
    Answer answer_;
    std::mutex m_;
    Req last_{};
    std::vector<Req> seen_;

public:
    wv::modbus::SharedModbusCtx ctx;
};

}  // namespace wvtest

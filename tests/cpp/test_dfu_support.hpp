#pragma once
// Test support for the firmware update: a fake V2 bootloader that keeps the image it receives
// and checks it against the CRC of TransferDone, reachable through the CAN FD hooks or on a
// pseudo-terminal; firmware files in a temporary directory; a recorder for state and progress
// reports.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modbus/canfd_link.hpp"
#include "modbus/modbus_ctx.hpp"
#include "proto/zelto/dfu_cmd_builder.hpp"
#include "test_hand_support.hpp"
#include "test_pty.hpp"
#include "utils/crc.hpp"
#include "zelto/device_ota.hpp"

namespace wvtest {

// The command protocol's device side: command data in, reply data out.
class FakeBootloader {
public:
    // Reply data for one command, or nullopt to stay silent. `script` may replace a reply.
    std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& cmd)> script;
    uint32_t guard = wv::proto::zelto::kDfuGuard;
    std::vector<uint8_t> fw{1, 2, 3}, hw{4, 5, 6};

    std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& cmd) {
        std::lock_guard lk(m_);
        commands_.push_back(cmd);
        if (script) {
            if (auto r = script(cmd)) return r;
        }
        if (cmd.empty()) return std::nullopt;
        auto u24 = [&](size_t i) { return uint32_t{cmd[i]} << 16 | uint32_t{cmd[i + 1]} << 8 | cmd[i + 2]; };
        switch (cmd[0]) {
            case 0xF0: return std::vector<uint8_t>{0xF0, fw[0], fw[1], fw[2], hw[0], hw[1], hw[2]};
            case 0xF1:
                size_ = u24(1);
                image_.clear();
                return std::vector<uint8_t>{0xF1, static_cast<uint8_t>(u24(4) == guard ? 0 : 1)};
            case 0xF2: {
                const uint32_t off = u24(1);
                if (off == image_.size()) image_.insert(image_.end(), cmd.begin() + 4, cmd.end());
                const uint32_t next = static_cast<uint32_t>(image_.size());
                return std::vector<uint8_t>{0xF2, static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 8),
                                            static_cast<uint8_t>(next)};
            }
            case 0xF3: {
                const uint32_t crc = uint32_t{cmd[1]} << 24 | uint32_t{cmd[2]} << 16 | uint32_t{cmd[3]} << 8 | cmd[4];
                crc_ok_ = crc == wv::utils::crc32_words(image_) && image_.size() == size_;
                return std::vector<uint8_t>{0xF3, static_cast<uint8_t>(crc_ok_ ? 0 : 1)};
            }
            case 0xF4: return std::vector<uint8_t>{0xF4, 0};
            default: return std::nullopt;
        }
    }
    std::vector<uint8_t> image() {
        std::lock_guard lk(m_);
        return image_;
    }
    uint32_t announced_size() {
        std::lock_guard lk(m_);
        return size_;
    }
    bool crc_ok() {
        std::lock_guard lk(m_);
        return crc_ok_;
    }
    std::vector<std::vector<uint8_t>> commands() {
        std::lock_guard lk(m_);
        return commands_;
    }

private:
    std::mutex m_;
    std::vector<uint8_t> image_;
    uint32_t size_ = 0;
    bool crc_ok_ = false;
    std::vector<std::vector<uint8_t>> commands_;
};

// A V2 hand on the CAN FD link: Modbus writes are echoed (and recorded), raw frames go to the
// bootloader. Configures V2Basic over CAN FD for its life.
class CanFdBootHand : public wv::modbus::CanFdHooks {
public:
    FakeBootloader boot;
    wv::modbus::SharedModbusCtx ctx;

    explicit CanFdBootHand(uint8_t slave = 1) : ctx(wv::modbus::ModbusCtx::canfd(5000, slave, this)) {
        configure(wv::zelto::ZeltoFirmwareType::V2Basic, wv::zelto::ZeltoProtocolType::CanFd);
    }
    ~CanFdBootHand() override { wv::zelto::ZeltoConfig::reset_for_testing(); }

    wv::Status transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> frame) override {
        std::vector<uint8_t> data(frame.begin(), frame.begin() + (can_id & 0xFF));
        std::lock_guard lk(m_);
        if (data.size() >= 2 && data[0] == slave && data[1] == 6) {  // a Modbus register write
            writes_.push_back(parse_request(data));
            std::vector<uint8_t> echo(data.begin(), data.begin() + 6);
            const uint16_t crc = wv::utils::crc16_modbus(echo);
            echo.push_back(static_cast<uint8_t>(crc >> 8));
            echo.push_back(static_cast<uint8_t>(crc & 0xFF));
            reply_ = echo;
            return {};
        }
        auto r = boot.answer(data);
        reply_ = r ? *r : std::vector<uint8_t>{};
        return {};
    }
    wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t slave) override {
        std::lock_guard lk(m_);
        auto r = std::exchange(reply_, {});
        if (r.empty()) return std::make_pair(0u, std::vector<uint8_t>{});
        return std::make_pair(static_cast<uint32_t>(slave) << 16 | 0x100u | static_cast<uint32_t>(r.size()), r);
    }
    std::vector<Req> writes() {
        std::lock_guard lk(m_);
        return writes_;
    }

private:
    std::mutex m_;
    std::vector<uint8_t> reply_;
    std::vector<Req> writes_;
};

// The far end of a pseudo-terminal, raw both ways: the line a fake device reads and writes. The
// client opens path().
class PtyLine {
public:
    const std::string& path() const { return pty_.path; }
    // The far end goes away (nobody reads it any more): the port's reads fail.
    void hang_up() {
        std::lock_guard lk(m_);
        pty_.close_master();
    }
    // Appends to `buf` what arrived within `ms`; whether anything did.
    bool read(std::vector<uint8_t>& buf, int ms) { return read_some(pty_.master, buf, ms); }
    // Whole writes, one at a time (a device thread and a test may both write).
    void write(const std::vector<uint8_t>& bytes) {
        std::lock_guard lk(m_);
        (void)!::write(pty_.master, bytes.data(), bytes.size());
    }
    // Answers the Modbus register write at the front of `buf` (8 bytes) with its echo: the request
    // as the hand read it, nullopt while it is incomplete.
    std::optional<Req> echo_register_write(std::vector<uint8_t>& buf) {
        if (buf.size() < 8) return std::nullopt;
        const std::vector<uint8_t> req(buf.begin(), buf.begin() + 8);
        buf.erase(buf.begin(), buf.begin() + 8);
        write(req);
        return parse_request(req);
    }

private:
    HeldPty pty_;
    std::mutex m_;
};

// A V2 hand on the serial road: the write of register 900 answered with its echo, then command
// frames (0xA5, slave id, length, data, sum) for the bootloader, whose replies go back framed
// the same way.
class SerialBootHand {
public:
    FakeBootloader boot;
    SerialBootHand() : thread_([this] { loop(); }) {}
    ~SerialBootHand() {
        stop_ = true;
        thread_.join();
    }
    const std::string& path() const { return line_.path(); }
    std::vector<Req> writes() {
        std::lock_guard lk(m_);
        return writes_;
    }

private:
    void loop() {
        bool update_mode = false;
        std::vector<uint8_t> buf;
        while (!stop_) {
            if (!line_.read(buf, 20)) continue;
            if (!update_mode) {
                auto w = line_.echo_register_write(buf);
                if (!w) continue;
                std::lock_guard lk(m_);
                writes_.push_back(*w);
                update_mode = true;
            }
            while (buf.size() >= 4) {
                if (buf[0] != 0xA5) {
                    buf.erase(buf.begin());
                    continue;
                }
                const size_t n = buf[2];
                if (buf.size() < n + 4) break;
                const uint8_t slave = buf[1];
                const std::vector<uint8_t> data(buf.begin() + 3, buf.begin() + 3 + static_cast<std::ptrdiff_t>(n));
                buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n + 4));
                auto r = boot.answer(data);
                if (!r || r->empty()) continue;
                std::vector<uint8_t> f{0xA5, slave, static_cast<uint8_t>(r->size())};
                f.insert(f.end(), r->begin(), r->end());
                uint8_t sum = 0;
                for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
                f.push_back(sum);
                line_.write(f);
            }
        }
    }

    PtyLine line_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Req> writes_;
    std::thread thread_;  // last: it starts once the rest is there
};

// A firmware file of `size` bytes with a recognisable pattern, removed with the object.
struct TempFirmware {
    std::string path;
    std::vector<uint8_t> bytes;
    explicit TempFirmware(size_t size, uint8_t seed = 7) {
        bytes.resize(size);
        uint32_t x = seed * 2654435761u + 1;
        for (auto& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        path = (std::filesystem::temp_directory_path() /
                ("wv_dfu_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++) + ".bin"))
                   .string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    ~TempFirmware() { std::remove(path.c_str()); }
    static int& counter() {
        static int c = 0;
        return c;
    }
};

// State and progress reports as the callables receive them (from the update's report consumer).
// The callables share what they write into: an update's reports may still be on their way when
// the call that started it has returned and the test's `Reports` is gone.
struct Reports {
    struct Log {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<char, float>> order;  // ('s', state) and ('p', progress) as they came
        std::vector<wv::zelto::DfuState> states;
        std::vector<float> progress;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();

    wv::zelto::device_ota::DfuStateFn state_fn() {
        return [log = log](wv::zelto::DfuState s) {
            std::lock_guard lk(log->m);
            log->states.push_back(s);
            log->order.emplace_back('s', static_cast<float>(s));
            log->cv.notify_all();
        };
    }
    wv::zelto::device_ota::DfuProgressFn progress_fn() {
        return [log = log](float p) {
            std::lock_guard lk(log->m);
            log->progress.push_back(p);
            log->order.emplace_back('p', p);
            log->cv.notify_all();
        };
    }
    // Waits (10 s at most) until the update's last report, Completed or Aborted, has arrived:
    // every report made before it has arrived too.
    std::vector<wv::zelto::DfuState> state_list() {
        std::unique_lock lk(log->m);
        log->cv.wait_for(lk, std::chrono::seconds(10), [&] {
            return !log->states.empty() && (log->states.back() == wv::zelto::DfuState::Completed ||
                                            log->states.back() == wv::zelto::DfuState::Aborted);
        });
        return log->states;
    }
    // The states received so far, without waiting.
    std::vector<wv::zelto::DfuState> states_now() {
        std::lock_guard lk(log->m);
        return log->states;
    }
    std::vector<float> progress_list() {
        state_list();
        std::lock_guard lk(log->m);
        return log->progress;
    }
    std::vector<std::pair<char, float>> order_list() {
        state_list();
        std::lock_guard lk(log->m);
        return log->order;
    }
};

inline wv::zelto::DfuState entry_state(uint8_t slave) {
    auto dev = run_sync(wv::zelto::device_ota::get_device(slave));
    return dev->device.dfu_status.state.load();
}

}  // namespace wvtest

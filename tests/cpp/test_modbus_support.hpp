#pragma once
// Test support for the bus tests: a pseudo-terminal with a small fake Modbus RTU slave on its
// far end, a capturing log sink, and a way to run a coroutine to completion.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modbus/frame.hpp"
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <asio/io_context.hpp>

#include "runtime/loop_exec.hpp"
#include "runtime/loop_scheduler.hpp"
#include "runtime/runtime.hpp"
#include "test_cpu_wait.hpp"
#include "test_pty.hpp"
#include "test_run_sync.hpp"
#include "utils/crc.hpp"
#include "utils/log.hpp"

namespace wvtest {

using namespace std::chrono_literals;

struct CapturedRecord {
    wv::log::Level level;
    std::string target;
    std::string message;
};

class CaptureSink : public wv::log::Sink {
public:
    CaptureSink() {
        prev_ = wv::log::replace_sink_for_testing(this);
        prev_level_ = wv::log::max_level();
        wv::log::set_max_level(wv::log::Level::Trace);
    }
    ~CaptureSink() override {
        wv::log::replace_sink_for_testing(prev_);
        wv::log::set_max_level(prev_level_);
    }
    bool enabled(wv::log::Level, std::string_view) const override { return true; }
    void write(const wv::log::Record& r) override {
        std::lock_guard lk(m_);
        records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::vector<CapturedRecord> at(wv::log::Level level) {
        std::lock_guard lk(m_);
        std::vector<CapturedRecord> out;
        for (auto& r : records_)
            if (r.level == level) out.push_back(r);
        return out;
    }
    std::vector<std::string> messages(wv::log::Level level) {
        std::vector<std::string> out;
        for (auto& r : at(level)) out.push_back(r.message);
        return out;
    }
    void clear() {
        std::lock_guard lk(m_);
        records_.clear();
    }

private:
    std::mutex m_;
    std::vector<CapturedRecord> records_;
    wv::log::Sink* prev_ = nullptr;
    wv::log::Level prev_level_ = wv::log::Level::Off;
};

// What the fake slave does with one request.
struct Fault {
    enum Kind { None, Silence, Late, BadCrc, Exception, Short, Garbage, WrongSlave };
    Kind kind = None;
    int delay_ms = 0;      // Late
    uint8_t code = 0;      // Exception
};

struct SeenRequest {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
};

// A Modbus RTU slave on the master side of a pseudo-terminal. The client opens slave_path().
class FakeSlave {
public:
    FakeSlave() { thread_ = std::thread([this] { loop(); }); }
    ~FakeSlave() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& t : late_) t.join();
    }
    const std::string& slave_path() const { return pty_.path; }

    void set_holding(uint8_t slave, uint16_t addr, std::vector<uint16_t> vals) {
        std::lock_guard lk(m_);
        for (size_t i = 0; i < vals.size(); ++i) holding_[{slave, static_cast<uint16_t>(addr + i)}] = vals[i];
    }
    void set_input(uint8_t slave, uint16_t addr, std::vector<uint16_t> vals) {
        std::lock_guard lk(m_);
        for (size_t i = 0; i < vals.size(); ++i) input_[{slave, static_cast<uint16_t>(addr + i)}] = vals[i];
    }
    void set_input_text(uint8_t slave, uint16_t addr, const std::string& text, size_t regs = 10) {
        std::vector<uint16_t> v(regs, 0);
        for (size_t i = 0; i < text.size() && i / 2 < regs; ++i)
            v[i / 2] |= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << ((i % 2) ? 0 : 8));
        set_input(slave, addr, v);
    }
    uint16_t holding(uint8_t slave, uint16_t addr) {
        std::lock_guard lk(m_);
        return holding_[{slave, addr}];
    }
    // Faults for the next requests, in order of arrival.
    void script(std::vector<Fault> faults) {
        std::lock_guard lk(m_);
        for (auto& f : faults) faults_.push_back(f);
    }
    void always(Fault f) {
        std::lock_guard lk(m_);
        always_ = f;
    }
    // When each late reply's request arrived and when the reply was written.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> late_writes() {
        std::lock_guard lk(m_);
        return late_writes_;
    }
    std::vector<SeenRequest> requests() {
        std::lock_guard lk(m_);
        return seen_;
    }
    // The most any reply so far came after the time it was due: the fake's own delay (kept off
    // the CPU on its way to the request, or waking late for a late reply), never the link's.
    // Asked once the fake has caught up with what was sent to it: a fake kept off the CPU until
    // the link gave up has not even read the request yet.
    // The line counts as caught up once it has been quiet a moment: bytes written to a
    // pseudo-terminal reach the far end through a kernel worker, itself late on a loaded machine.
    std::chrono::microseconds most_late(std::chrono::milliseconds limit = 2000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        const size_t arrived_before = arrivals_;
        while (std::chrono::steady_clock::now() < until && !stop_) {
            int pending = 0;
            if (::ioctl(pty_.master, FIONREAD, &pending) != 0) break;
            const auto quiet_since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_read_.load()));
            if (pending == 0 && !busy_ && late_pending_ == 0 && std::chrono::steady_clock::now() - quiet_since >= 20ms) break;
            std::this_thread::sleep_for(1ms);
        }
        // Asked once the calls are over: a request that only arrives now came after its window.
        if (arrivals_ != arrived_before) line_late_ = true;
        std::lock_guard lk(m_);
        return most_late_;
    }
    // Whether the line itself brought a request late: one was already waiting behind another the
    // fake had just read (the link sent it only once the first one's window had passed), or one
    // arrived only after the calls were over.
    bool line_late() const { return line_late_; }
    void clear_requests() {
        std::lock_guard lk(m_);
        seen_.clear();
    }
    // Closes the far end: the client's reads see end of file.
    void hang_up() {
        stop_ = true;
    }
    // The device is gone (an adapter unplugged): the far end of the line closes for good.
    void vanish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& t : late_) t.join();
        late_.clear();
        pty_.close_master();
    }

private:
    static void put16(std::vector<uint8_t>& v, uint16_t x) {
        v.push_back(static_cast<uint8_t>(x >> 8));
        v.push_back(static_cast<uint8_t>(x & 0xFF));
    }
    static void add_crc(std::vector<uint8_t>& v) {
        uint16_t c = wv::utils::crc16_modbus(v);
        v.push_back(static_cast<uint8_t>(c & 0xFF));
        v.push_back(static_cast<uint8_t>(c >> 8));
    }
    // `waited_before`, when given: this thread's CPU wait just before the poll that found the
    // first bytes; a sleeping thread adds none, so what it adds from there is its delay.
    bool read_exact(uint8_t* p, size_t n, std::chrono::nanoseconds* waited_before = nullptr) {
        size_t got = 0;
        while (got < n) {
            if (stop_) return false;
            pollfd pfd{pty_.master, POLLIN, 0};
            const auto waited = waited_before != nullptr && got == 0 ? cpu_wait() : std::chrono::nanoseconds{};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            busy_ = true;  // until this request is answered
            if (waited_before != nullptr && got == 0) *waited_before = waited;
            ssize_t r = ::read(pty_.master, p + got, n - got);
            if (r <= 0) return false;
            last_read_ = std::chrono::steady_clock::now().time_since_epoch().count();
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void send(const std::vector<uint8_t>& v) { (void)!::write(pty_.master, v.data(), v.size()); }
    void note_late(std::chrono::nanoseconds late) {
        std::lock_guard lk(m_);
        most_late_ = std::max(most_late_, std::chrono::duration_cast<std::chrono::microseconds>(late));
    }

    std::vector<uint8_t> answer(const std::vector<uint8_t>& req) {
        uint8_t slave = req[0], fc = req[1];
        uint16_t addr = static_cast<uint16_t>((req[2] << 8) | req[3]);
        uint16_t w = static_cast<uint16_t>((req[4] << 8) | req[5]);
        std::vector<uint8_t> out{slave, fc};
        std::lock_guard lk(m_);
        if (fc == 3 || fc == 4) {
            out.push_back(static_cast<uint8_t>(2 * w));
            auto& bank = fc == 3 ? holding_ : input_;
            for (uint16_t i = 0; i < w; ++i) put16(out, bank[{slave, static_cast<uint16_t>(addr + i)}]);
        } else if (fc == 6) {
            holding_[{slave, addr}] = w;
            put16(out, addr);
            put16(out, w);
        } else {
            for (uint16_t i = 0; i < w; ++i)
                holding_[{slave, static_cast<uint16_t>(addr + i)}] =
                    static_cast<uint16_t>((req[7 + 2 * i] << 8) | req[8 + 2 * i]);
            put16(out, addr);
            put16(out, w);
        }
        add_crc(out);
        return out;
    }

    void loop() {
        while (!stop_) {
            std::vector<uint8_t> req(8);
            std::chrono::nanoseconds waited_before{};
            if (!read_exact(req.data(), 2, &waited_before)) break;
            size_t rest = 6;
            if (req[1] == 16) {
                if (!read_exact(req.data() + 2, 5)) break;
                req.resize(9 + req[6]);
                if (!read_exact(req.data() + 7, req.size() - 7)) break;
            } else if (!read_exact(req.data() + 2, rest)) {
                break;
            }
            ++arrivals_;
            if (int behind = 0; ::ioctl(pty_.master, FIONREAD, &behind) == 0 && behind > 0) line_late_ = true;
            Fault f;
            {
                std::lock_guard lk(m_);
                seen_.push_back({req, std::chrono::steady_clock::now()});
                if (!faults_.empty()) {
                    f = faults_.front();
                    faults_.erase(faults_.begin());
                } else {
                    f = always_;
                }
            }
            auto reply = answer(req);
            // Kept off the CPU from the request's arrival until now: a late reply starts that late.
            const auto held_up = cpu_wait() - waited_before;
            switch (f.kind) {
                case Fault::None: send(reply); break;
                case Fault::Silence: break;
                case Fault::Late: {
                    int fd = pty_.master;
                    int d = f.delay_ms;
                    auto arrived = std::chrono::steady_clock::now();
                    ++late_pending_;
                    late_.emplace_back([this, fd, d, reply, arrived, held_up] {
                        const auto due = arrived + std::chrono::milliseconds(d);
                        std::this_thread::sleep_until(due);
                        (void)!::write(fd, reply.data(), reply.size());
                        const auto written = std::chrono::steady_clock::now();
                        note_late(held_up + (written - due));
                        --late_pending_;
                        std::lock_guard lk(m_);
                        late_writes_.push_back({arrived, written});
                    });
                    break;
                }
                case Fault::BadCrc: reply.back() ^= 0x55; send(reply); break;
                case Fault::Exception: {
                    std::vector<uint8_t> ex{req[0], static_cast<uint8_t>(req[1] | 0x80), f.code};
                    add_crc(ex);
                    send(ex);
                    break;
                }
                case Fault::Short: reply.resize(reply.size() - 3); send(reply); break;
                case Fault::Garbage: send({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x13}); break;
                case Fault::WrongSlave: {
                    reply[0] ^= 0x7F;
                    reply.resize(reply.size() - 2);
                    add_crc(reply);
                    send(reply);
                    break;
                }
            }
            // A reply written at once was due at the request's arrival.
            if (f.kind != Fault::Late && f.kind != Fault::Silence) note_late(cpu_wait() - waited_before);
            busy_ = false;
        }
    }

    HeldPty pty_;
    std::thread thread_;
    std::vector<std::thread> late_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};       // between a request's first bytes and its answer
    std::atomic<int> late_pending_{0};    // late replies not written yet
    std::atomic<bool> line_late_{false};
    std::atomic<size_t> arrivals_{0};
    std::atomic<std::chrono::steady_clock::rep> last_read_{0};
    std::mutex m_;
    std::map<std::pair<uint8_t, uint16_t>, uint16_t> holding_, input_;
    std::vector<Fault> faults_;
    Fault always_;
    std::vector<SeenRequest> seen_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> late_writes_;
    std::chrono::microseconds most_late_{};
};

// Stands in for an event loop's thread that runs tasks and watches their descriptors itself: one
// thread that polls an epoll set (an eventfd for the work queued, the ports the tasks wait for) and
// calls back into the loop's scheduler, as the Python face's reader does. A task spawned on
// executor() runs its steps here and waits for its port here, not on the port's worker.
class WatchingThread final {
public:
    WatchingThread()
        : selector_(std::make_shared<Selector>()), loop_(std::make_shared<wv::runtime::LoopScheduler>(selector_)) {
        thread_ = std::thread([this] { run(); });
    }
    ~WatchingThread() {
        stop_ = true;
        thread_.join();
    }
    // A task's executor served by this thread; its timers belong to a worker.
    asio::any_io_executor executor() {
        return wv::runtime::task_executor(wv::runtime::next_worker(), ++tasks_, loop_);
    }
    // The descriptors of every wait so far, and the waits still open.
    std::vector<int> watched() {
        std::lock_guard lk(selector_->m);
        return selector_->fds;
    }
    size_t open_waits() { return loop_->open_waits(); }
    // The longest this thread was kept off the CPU at a stretch so far.
    std::chrono::microseconds most_late() const { return std::chrono::microseconds(most_late_.load()); }

private:
    // The thread's epoll set, woken through an eventfd.
    struct Selector final : wv::runtime::LoopSelector {
        Selector() : epfd(::epoll_create1(EPOLL_CLOEXEC)), efd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = efd;
            ::epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev);
        }
        ~Selector() {
            ::close(efd);
            ::close(epfd);
        }
        void wake() noexcept override {
            const uint64_t one = 1;
            (void)!::write(efd, &one, sizeof one);
        }
        bool watch(int fd) override {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
            std::lock_guard lk(m);
            fds.push_back(fd);
            return true;
        }
        void unwatch(int fd) override { ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr); }

        int epfd;
        int efd;
        std::mutex m;
        std::vector<int> fds;
    };

    void run() {
        auto waited = cpu_wait();
        while (!stop_) {
            // The longest the thread was kept off the CPU at a stretch: an event loop's thread
            // on a loaded machine, which a link's deadline may rightly outrun.
            const auto now_waited = cpu_wait();
            const auto stretch = std::chrono::duration_cast<std::chrono::microseconds>(now_waited - waited);
            waited = now_waited;
            if (stretch.count() > most_late_.load()) most_late_ = stretch.count();
            epoll_event evs[8];
            const int n = ::epoll_wait(selector_->epfd, evs, 8, 1);
            for (int i = 0; i < n; ++i) {
                if (evs[i].data.fd == selector_->efd) {
                    uint64_t count;
                    (void)!::read(selector_->efd, &count, sizeof count);
                    loop_->run_ready();
                } else {
                    loop_->port_ready(evs[i].data.fd);
                }
            }
        }
        loop_->close();
    }

    std::shared_ptr<Selector> selector_;
    std::shared_ptr<wv::runtime::LoopScheduler> loop_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> tasks_{0};
    std::atomic<int64_t> most_late_{0};  // microseconds
};

}  // namespace wvtest

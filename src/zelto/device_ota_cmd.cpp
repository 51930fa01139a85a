// The command-protocol update of V2 hands: query, start, data chunks and done, one command at a
// time and each waited for, on the update's own serial port (460800 baud) or through the host's
// CAN FD callables.
#include <algorithm>
#include <chrono>
#include <deque>
#include <new>
#include <optional>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "modbus/canfd_link.hpp"
#include "proto/zelto/dfu_cmd_builder.hpp"
#include "proto/zelto/dfu_cmd_parser.hpp"
#include "runtime/runtime.hpp"
#include "utils/crc.hpp"
#include "utils/log.hpp"
#include "zelto/config.hpp"
#include "zelto/device_ota.hpp"
#include "zelto/device_ota_port.hpp"

namespace wv::zelto::device_ota {
namespace {
namespace pz = wv::proto::zelto;
using wv::modbus::ModbusCtx;
using Clock = std::chrono::steady_clock;

const char* cmd_name(pz::DfuCmd c) {
    switch (c) {
        case pz::DfuCmd::QueryDeviceInfo: return "QueryDeviceInfo";
        case pz::DfuCmd::StartUpgrade: return "StartUpgrade";
        case pz::DfuCmd::TransferData: return "TransferData";
        case pz::DfuCmd::TransferDone: return "TransferDone";
        case pz::DfuCmd::ExitUpgrade: return "ExitUpgrade";
    }
    return "command";
}

uint8_t reply_code(const pz::DfuResponse& r) {
    static constexpr uint8_t codes[] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4};
    return codes[r.index()];
}

// How the frames of one command-protocol update move: the update's own serial port, or the host's
// CAN FD callables. A link only moves frames; which of them answer the command is cmd_reply's.
class CmdLink {
public:
    using Frame = std::pair<uint8_t, std::vector<uint8_t>>;  // the sender's device id, the reply's data
    virtual ~CmdLink() = default;
    // Whether commands go without their serial header and checksum (CAN FD).
    virtual bool raw() const = 0;
    virtual uint32_t bits_per_second() const = 0;
    // Sends one command; a failure is logged only (the reply's wait then runs out). `redact`: the
    // command carries the guard value.
    virtual asio::awaitable<void> send(std::vector<uint8_t> bytes, bool redact) = 0;
    // The next frame that checks out, nullopt once `until` has passed (checked after every frame
    // received, so a bus that keeps carrying other frames ends the wait as surely as a silent
    // one), or the error of a link that failed.
    virtual asio::awaitable<Result<std::optional<Frame>>> next(Clock::time_point until) = 0;
};

class SerialCmdLink final : public CmdLink, private pz::DfuFrameSink {
public:
    explicit SerialCmdLink(std::shared_ptr<UpdatePort> port) : port_(std::move(port)) {}
    bool raw() const override { return false; }
    uint32_t bits_per_second() const override { return kCmdDfuBaud; }

    asio::awaitable<void> send(std::vector<uint8_t> bytes, bool) override {
        auto w = port_->write(std::move(bytes));
        Status st = co_await std::move(w);
        if (!st) WV_ERROR(kTarget, "Failed to write to serial port: {}", st.error().message);
    }

    asio::awaitable<Result<std::optional<Frame>>> next(Clock::time_point until) override {
        using Out = Result<std::optional<Frame>>;
        for (;;) {
            if (!frames_.empty()) {
                Frame f = std::move(frames_.front());
                frames_.pop_front();
                co_return Out(std::move(f));
            }
            auto rd = port_->read_until(until);
            auto bytes = co_await std::move(rd);
            if (!bytes) co_return Out(std::unexpected(bytes.error()));
            if (!*bytes) co_return Out(std::nullopt);
            cutter_.push(**bytes, *this);
        }
    }

private:
    // The cutter's sink: the frames of one read, checked, wait here for next().
    void frame(std::span<const uint8_t> frame) override {
        auto checked = pz::parse_dfu_frame(frame);
        if (!checked) {
            WV_DEBUG(kTarget, "DFU reply dropped: {}", checked.error().message);
            return;
        }
        frames_.push_back(std::move(*checked));
    }
    // Noise on the line is outlasted by the reply waits; nothing acts on it.
    void dropped(std::span<const uint8_t>) override {}

    std::shared_ptr<UpdatePort> port_;
    pz::DfuFrameCutter cutter_;
    std::deque<Frame> frames_;
};

class CanFdCmdLink final : public CmdLink {
public:
    CanFdCmdLink(wv::modbus::CanFdHooks* hooks, uint8_t slave_id, uint32_t bits_per_second)
        : hooks_(hooks), slave_id_(slave_id), bits_per_second_(bits_per_second) {}
    bool raw() const override { return true; }
    uint32_t bits_per_second() const override { return bits_per_second_; }

    asio::awaitable<void> send(std::vector<uint8_t> bytes, bool redact) override {
        // StartUpgrade: code, size (3 bytes), then the guard value, which no text shows.
        const size_t secret_from = redact ? 4 : SIZE_MAX;
        // Transmit and the first poll of the receive callable share one trip to the blocking
        // pool: a hand that answers at once costs one trip per command.
        auto tx = wv::runtime::run_blocking([hooks = hooks_, slave = slave_id_, bytes, secret_from]() {
            Status st = wv::modbus::canfd_transmit_raw(hooks, true, slave, bytes, secret_from);
            std::optional<Poll> poll;
            if (st) poll = wv::modbus::canfd_receive_raw(hooks, slave);
            return std::make_pair(std::move(st), std::move(poll));
        });
        auto [st, poll] = co_await std::move(tx);
        if (!st) WV_ERROR(kTarget, "Failed to send to slave[{}]: {}", slave_id_, st.error().message);
        first_poll_ = std::move(poll);
    }

    asio::awaitable<Result<std::optional<Frame>>> next(Clock::time_point until) override {
        using Out = Result<std::optional<Frame>>;
        for (;;) {
            Poll got = std::nullopt;
            if (first_poll_) {
                got = std::move(*first_poll_);
                first_poll_.reset();
            } else {
                auto rx = wv::runtime::run_blocking(
                    [hooks = hooks_, slave = slave_id_]() { return wv::modbus::canfd_receive_raw(hooks, slave); });
                got = co_await std::move(rx);
            }
            if (!got) co_return Out(std::unexpected(got.error()));
            if (*got) {
                auto& [id, data] = **got;
                if (((id >> 8) & 0xFF) == 1) co_return Out(Frame(static_cast<uint8_t>((id >> 16) & 0xFF), std::move(data)));
                WV_DEBUG(kTarget, "DFU reply dropped: Invalid master ID");
            }
            if (Clock::now() >= until) co_return Out(std::nullopt);
            if (!*got) co_await wv::runtime::sleep_for(kCanFdPollInterval);
        }
    }

private:
    using Poll = Result<std::optional<std::pair<uint32_t, std::vector<uint8_t>>>>;
    wv::modbus::CanFdHooks* hooks_;  // the host's callables of the client's CAN FD link
    uint8_t slave_id_;
    uint32_t bits_per_second_;
    // The receive callable's answer to the poll made right after the last transmit.
    std::optional<Poll> first_poll_;
};

// One command-protocol update. Commands go to the slave being updated; replies of other devices,
// replies that do not answer the command sent, and frames that do not check out are passed over
// (Debug).
struct CmdUpdate {
    std::shared_ptr<DfuRun> run;
    uint8_t slave_id = 0;
    std::unique_ptr<CmdLink> link;
    std::vector<uint8_t> image;
    uint32_t image_crc = 0;
};

// A reply of the slave that answers `code`: its response, nullopt when `wait` ran out, or the
// error of a link that failed.
asio::awaitable<Result<std::optional<pz::DfuResponse>>> cmd_reply(std::shared_ptr<CmdUpdate> u, uint8_t code,
                                                                  Clock::duration wait) {
    using Out = Result<std::optional<pz::DfuResponse>>;
    const auto until = Clock::now() + wait;
    for (;;) {
        auto rx = u->link->next(until);
        auto got = co_await std::move(rx);
        if (!got) co_return Out(std::unexpected(got.error()));
        if (!*got) co_return Out(std::nullopt);
        const auto& [device, data] = **got;
        if (device != u->slave_id) {
            WV_DEBUG(kTarget, "DFU reply from slave[{}] ignored: the update is for slave[{}]", device, u->slave_id);
        } else if (auto resp = pz::parse_dfu_response(device, data); !resp) {
            WV_DEBUG(kTarget, "DFU reply dropped: {}", resp.error().message);
        } else if (reply_code(*resp) != code) {
            WV_DEBUG(kTarget, "DFU reply {:#04x} ignored: it does not answer {}", reply_code(*resp),
                     cmd_name(static_cast<pz::DfuCmd>(code)));
        } else {
            co_return Out(std::move(*resp));
        }
        if (Clock::now() >= until) co_return Out(std::nullopt);
    }
}

// The update from the query on: one command at a time, each waited for. `query_sent`: the
// start procedure has sent the query already.
asio::awaitable<Status> cmd_flow(std::shared_ptr<CmdUpdate> u, bool query_sent) {
    DfuRun& run = *u->run;
    const bool raw = u->link->raw();
    const uint8_t slave = u->slave_id;
    const uint32_t size = static_cast<uint32_t>(u->image.size());
    auto wait_for = [&](size_t out, size_t in) { return reply_wait(out + (raw ? 0 : 4), in + (raw ? 0 : 4), u->link->bits_per_second()); };

    pz::DfuCmd cmd = pz::DfuCmd::QueryDeviceInfo;
    std::vector<uint8_t> bytes = pz::build_dfu_query(slave, raw);
    Clock::duration wait = wait_for(1, 7);
    bool need_send = !query_sent;
    int sends = query_sent ? 1 : 0;  // of the command in `bytes`
    int max_sends = 1 + kMaxResends;
    bool redact = false;
    uint32_t chunk_offset = kNoOffset;  // offset of the TransferData in flight
    std::optional<float> report_progress;
    std::string exit_reason;

    for (;;) {
        if (need_send) {
            auto s = u->link->send(bytes, redact);
            co_await std::move(s);
            ++sends;
            if (report_progress) {
                run.set_state(DfuState::Transfer);
                run.progress(*report_progress);
                report_progress.reset();
            }
        }
        need_send = true;
        auto r = cmd_reply(u, static_cast<uint8_t>(cmd), wait);
        auto reply = co_await std::move(r);
        if (!reply) co_return run.abort(reply.error().message, reply.error().code);
        if (!*reply) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
            if (sends < max_sends) {
                WV_DEBUG(kTarget, "no reply to {} from slave[{}] within {} ms, sending it again", cmd_name(cmd), slave, ms);
                continue;
            }
            co_return run.abort(fmt::format("no reply to {} from slave[{}] within {} ms", cmd_name(cmd), slave, ms));
        }
        const pz::DfuResponse& resp = **reply;
        if (auto* info = std::get_if<pz::DfuDeviceInfo>(&resp)) {
            WV_INFO(kTarget, "Device ID: {:#04x}, Firmware Version: {}, Hardware Version: {}", info->device_id,
                    info->fw_version, info->hw_version);
            cmd = pz::DfuCmd::StartUpgrade;
            bytes = pz::build_dfu_start(slave, size, raw);
            wait = kFlashWait;
            sends = 0;
            max_sends = 1;
            redact = true;
        } else if (auto* start = std::get_if<pz::DfuStartUpgrade>(&resp)) {
            WV_INFO(kTarget, "Device ID: {:#04x}, Start Upgrade: {}", start->device_id, start->status);
            redact = false;
            sends = 0;
            max_sends = 1;
            if (start->status == 0) {
                WV_INFO(kTarget, "Start Upgrade: success");
                run.set_state(DfuState::Started);
                const size_t len = std::min(kCmdChunk, u->image.size());
                auto c = pz::build_dfu_transfer(slave, 0, std::span(u->image.data(), len), raw);
                if (!c) co_return run.abort(c.error().message, c.error().code);
                cmd = pz::DfuCmd::TransferData;
                bytes = std::move(*c);
                wait = wait_for(4 + len, 4);
                chunk_offset = 0;
                max_sends = 1 + kMaxResends;
            } else {
                if (start->status == 1) WV_INFO(kTarget, "Start Upgrade: pwd error");
                else WV_INFO(kTarget, "Start Upgrade: failed, status: {}", start->status);
                exit_reason = fmt::format("slave[{}] refused StartUpgrade, status: {}", slave, start->status);
                cmd = pz::DfuCmd::ExitUpgrade;
                bytes = pz::build_dfu_exit(slave, raw);
                wait = wait_for(2, 2);
            }
        } else if (auto* data = std::get_if<pz::DfuTransferData>(&resp)) {
            const uint32_t n = data->next_offset;
            if (raw) WV_DEBUG(kTarget, "Device ID: {:#04x}, Transfer Data: {}/{}", data->device_id, n, size);
            else WV_DEBUG(kTarget, "Device ID: {:#04x}, Transfer Data: {}", data->device_id, n);
            if (n >= size) {
                WV_INFO(kTarget, "Send Transfer Done");
                cmd = pz::DfuCmd::TransferDone;
                bytes = pz::build_dfu_done(slave, u->image_crc, raw);
                wait = kFlashWait;
                sends = 0;
                max_sends = 1;
            } else {
                const size_t len = std::min<size_t>(kCmdChunk, size - n);
                if (n == chunk_offset) {
                    // The hand asks again for the chunk it was just sent: a re-send of that offset.
                    if (sends >= max_sends)
                        co_return run.abort(fmt::format("slave[{}] did not take TransferData at offset {} after {} sends",
                                                        slave, n, sends));
                } else {
                    sends = 0;
                    max_sends = 1 + kMaxResends;
                    report_progress = (static_cast<float>(n) + static_cast<float>(len)) / static_cast<float>(size);
                }
                auto c = pz::build_dfu_transfer(slave, n, std::span(u->image.data() + n, len), raw);
                if (!c) co_return run.abort(c.error().message, c.error().code);
                cmd = pz::DfuCmd::TransferData;
                bytes = std::move(*c);
                wait = wait_for(4 + len, 4);
                chunk_offset = n;
            }
        } else if (auto* done = std::get_if<pz::DfuTransferDone>(&resp)) {
            WV_INFO(kTarget, "Device ID: {:#04x}, Transfer Done, status: {}", done->device_id, done->status);
            if (done->status != 0)
                co_return run.abort(fmt::format("slave[{}] refused TransferDone, status: {}", slave, done->status));
            run.complete();
            co_return Status{};
        } else if (auto* exit = std::get_if<pz::DfuExitUpgrade>(&resp)) {
            WV_INFO(kTarget, "Device ID: {:#04x}, Exit Upgrade: {}", exit->device_id, exit->status);
            co_return run.abort(exit_reason.empty() ? fmt::format("slave[{}] left update mode", slave) : exit_reason);
        }
    }
}

// The serial road after the query: the rest of the update, then the port is closed.
asio::awaitable<void> cmd_serial_task(std::shared_ptr<CmdUpdate> u) {
    try {
        auto flow = cmd_flow(u, true);
        (void)co_await std::move(flow);
    } catch (const std::bad_alloc&) {
        // Nobody awaits this task: the update ends Aborted, saying why, and its port is closed.
        u->run->end_out_of_memory();
    } catch (const std::exception& e) {
        u->run->end_failed(e);  // never without saying why
    }
    u->link.reset();
}

// What follows Starting: update mode, then the transfer on the configured link.
asio::awaitable<Status> cmd_dfu_started(ModbusCtx* ctx, std::shared_ptr<DfuRun> run, std::vector<uint8_t> image) {
    const uint8_t slave_id = run->slave_id();
    const bool is_canfd = global_config().protocol_type == ZeltoProtocolType::CanFd;
    WV_INFO(kTarget, "enter OTA mode for slave[{}], is_canfd: {}", slave_id, is_canfd);
    if (is_canfd && !ctx->is_canfd()) co_return run->abort(wv::modbus::kNoCanFdDriver);
    auto enter = ctx->write_single_register(slave_id, kEnterOtaRegister, 1);
    auto entered = co_await std::move(enter);
    if (!entered) co_return run->abort(entered.error().message, entered.error().code);
    run->mark_update_mode();

    auto u = std::make_shared<CmdUpdate>();
    u->run = run;
    u->slave_id = slave_id;
    u->image_crc = wv::utils::crc32_words(image);
    u->image = std::move(image);
    if (is_canfd) {
        u->link = std::make_unique<CanFdCmdLink>(ctx->canfd_hooks(), slave_id, ctx->canfd_bitrate_kbps * 1000);
        // On the update's worker, started as any task is: a failure to start it, or its end
        // without memory, reaches this call.
        auto flow = wv::runtime::run_on(cmd_flow(u, false), update_worker(*ctx));
        Status outcome = co_await std::move(flow);
        co_return outcome;
    }

    WV_DEBUG(kTarget, "close modbus serial port");
    auto hold = wv::modbus::hold_port_for_update(*ctx);
    if (!hold) co_return run->abort(hold.error().message, hold.error().code);
    WV_DEBUG(kTarget, "try open serial port: {}", ctx->port_name);
    const auto ex = update_worker(*ctx);
    auto port = UpdatePort::open(ctx->port_name, kCmdDfuBaud, ex, std::move(*hold));
    if (!port) co_return run->abort(port.error().message, port.error().code);
    run->on_end(UpdatePort::closer(*port));
    u->link = std::make_unique<SerialCmdLink>(std::move(*port));
    auto send = u->link->send(pz::build_dfu_query(slave_id, false), false);
    co_await std::move(send);
    wv::runtime::spawn(cmd_serial_task(std::move(u)), ex);
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> start_cmd_dfu(ModbusCtx& ctx, uint8_t slave_id, std::string path, DfuStateFn state_cb,
                                      DfuProgressFn progress_cb) {
    if (!ZeltoConfig::is_modbus_v2()) co_return fatal_error("assertion failed: Self::is_modbus_v2()");
    auto claim = claim_device(slave_id, path);
    auto claimed = co_await std::move(claim);
    if (!claimed) co_return std::unexpected(claimed.error());
    auto& [dev, entry_guard] = *claimed;

    auto file = load_dfu_file(path, kCmdMinFileSize);
    if (!file) co_return std::unexpected(file.error());
    const uint64_t size = file->size();
    if (size > 0xFFFFFF) {  // sizes and offsets travel as 24 bits
        WV_ERROR(kTarget, "Error reading ota file, file_size: {}", size);
        co_return op_error(fmt::format("File size too large: {} bytes, the update carries at most 16777215", size));
    }
    // The whole image is read before the hand is put into update mode, so that a file that
    // cannot be read leaves the hand as it was.
    auto image = file->read_at(0, static_cast<size_t>(size));
    if (!image) {
        WV_ERROR(kTarget, "Error loading ota file: {}", image.error().message);
        co_return std::unexpected(image.error());
    }
    *file = OtaFile();  // closed

    auto run = accept_start(dev, slave_id, std::move(state_cb), std::move(progress_cb));
    entry_guard.release();  // Starting keeps other starts away from here on
    auto rest = cmd_dfu_started(&ctx, run, std::move(*image));
    Status outcome = co_await std::move(rest);
    co_return outcome;
}

}  // namespace wv::zelto::device_ota

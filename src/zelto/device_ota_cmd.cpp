// The command-protocol update of V2 hands: query, start, data chunks and done, one command at a
// time and each waited for, on the update's own serial port (460800 baud) or through the host's
// CAN FD callables.
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include <asio/this_coro.hpp>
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

// The link of one command-protocol update: the update's own serial port, or the CAN FD
// callables. Commands go to the slave being updated; replies of other devices, replies that do
// not answer the command sent, and frames that do not check out are passed over (Debug).
struct CmdUpdate {
    std::shared_ptr<DfuRun> run;
    uint8_t slave_id = 0;
    bool canfd = false;
    bool canfd_driver = false;
    wv::modbus::CanFdHooks* canfd_hooks = nullptr;  // the host's callables of the client's CAN FD link
    uint32_t bits_per_second = kCmdDfuBaud;
    std::shared_ptr<UpdatePort> port;  // serial road
    pz::DfuFrameCutter cutter;
    std::deque<std::vector<uint8_t>> frames;
    // CAN FD: the receive callable's answer to the poll made right after the last transmit.
    std::optional<Result<std::optional<std::pair<uint32_t, std::vector<uint8_t>>>>> first_poll;
    std::vector<uint8_t> image;
    uint32_t image_crc = 0;
};

// Sends one command; a failure is logged only (the reply's wait then runs out). `redact`: the
// command carries the guard value.
asio::awaitable<void> cmd_send(std::shared_ptr<CmdUpdate> u, std::vector<uint8_t> bytes, bool redact) {
    if (u->canfd) {
        // StartUpgrade: code, size (3 bytes), then the guard value, which no text shows.
        const size_t secret_from = redact ? 4 : SIZE_MAX;
        // Transmit and the first poll of the receive callable share one trip to the blocking
        // pool: a hand that answers at once costs one trip per command.
        using Poll = Result<std::optional<std::pair<uint32_t, std::vector<uint8_t>>>>;
        auto tx = wv::runtime::run_blocking(
            [hooks = u->canfd_hooks, driver = u->canfd_driver, slave = u->slave_id, bytes, secret_from]() {
                Status st = wv::modbus::canfd_transmit_raw(hooks, driver, slave, bytes, secret_from);
                std::optional<Poll> poll;
                if (st) poll = wv::modbus::canfd_receive_raw(hooks, slave);
                return std::make_pair(std::move(st), std::move(poll));
            });
        auto [st, poll] = co_await std::move(tx);
        if (!st) WV_ERROR(kTarget, "Failed to send to slave[{}]: {}", u->slave_id, st.error().message);
        u->first_poll = std::move(poll);
        co_return;
    }
    auto w = u->port->write(std::move(bytes));
    Status st = co_await std::move(w);
    if (!st) WV_ERROR(kTarget, "Failed to write to serial port: {}", st.error().message);
}

// A reply of the slave that answers `code`: its response, nullopt when `wait` ran out, or the
// error of a link that failed.
asio::awaitable<Result<std::optional<pz::DfuResponse>>> cmd_reply(std::shared_ptr<CmdUpdate> u, uint8_t code,
                                                                  Clock::duration wait) {
    using Out = Result<std::optional<pz::DfuResponse>>;
    const auto until = Clock::now() + wait;
    auto accept = [&](uint8_t device, std::span<const uint8_t> data) -> std::optional<pz::DfuResponse> {
        if (device != u->slave_id) {
            WV_DEBUG(kTarget, "DFU reply from slave[{}] ignored: the update is for slave[{}]", device, u->slave_id);
            return std::nullopt;
        }
        auto resp = pz::parse_dfu_response(device, data);
        if (!resp) {
            WV_DEBUG(kTarget, "DFU reply dropped: {}", resp.error().message);
            return std::nullopt;
        }
        if (reply_code(*resp) != code) {
            WV_DEBUG(kTarget, "DFU reply {:#04x} ignored: it does not answer {}", reply_code(*resp),
                     cmd_name(static_cast<pz::DfuCmd>(code)));
            return std::nullopt;
        }
        return std::move(*resp);
    };
    for (;;) {
        if (u->canfd) {
            Result<std::optional<std::pair<uint32_t, std::vector<uint8_t>>>> got = std::nullopt;
            if (u->first_poll) {
                got = std::move(*u->first_poll);
                u->first_poll.reset();
            } else {
                auto rx = wv::runtime::run_blocking(
                    [hooks = u->canfd_hooks, slave = u->slave_id]() { return wv::modbus::canfd_receive_raw(hooks, slave); });
                got = co_await std::move(rx);
            }
            if (!got) co_return Out(std::unexpected(got.error()));
            if (*got) {
                const auto& [id, data] = **got;
                if (((id >> 8) & 0xFF) != 1) {
                    WV_DEBUG(kTarget, "DFU reply dropped: Invalid master ID");
                } else if (auto r = accept(static_cast<uint8_t>((id >> 16) & 0xFF), data)) {
                    co_return Out(std::move(*r));
                }
            }
            // A bus that keeps carrying other frames ends the wait as surely as a silent one.
            if (Clock::now() >= until) co_return Out(std::nullopt);
            if (*got) continue;
            co_await wv::runtime::sleep_for(kCanFdPollInterval);
            continue;
        }
        while (!u->frames.empty()) {
            std::vector<uint8_t> frame = std::move(u->frames.front());
            u->frames.pop_front();
            auto checked = pz::parse_dfu_frame(frame);
            if (!checked) {
                WV_DEBUG(kTarget, "DFU reply dropped: {}", checked.error().message);
                continue;
            }
            if (auto r = accept(checked->first, checked->second)) co_return Out(std::move(*r));
        }
        auto rd = u->port->read_until(until);
        auto bytes = co_await std::move(rd);
        if (!bytes) co_return Out(std::unexpected(bytes.error()));
        if (!*bytes) co_return Out(std::nullopt);
        for (auto& f : u->cutter.push(**bytes)) u->frames.push_back(std::move(f));
    }
}

// The update from the query on: one command at a time, each waited for. `query_sent`: the
// start procedure has sent the query already.
asio::awaitable<Status> cmd_flow(std::shared_ptr<CmdUpdate> u, bool query_sent) {
    DfuRun& run = *u->run;
    const bool raw = u->canfd;
    const uint8_t slave = u->slave_id;
    const uint32_t size = static_cast<uint32_t>(u->image.size());
    auto wait_for = [&](size_t out, size_t in) { return reply_wait(out + (raw ? 0 : 4), in + (raw ? 0 : 4), u->bits_per_second); };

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
            auto s = cmd_send(u, bytes, redact);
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
        if (!reply) co_return run.abort(reply.error().message);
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
                if (!c) co_return run.abort(c.error().message);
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
                if (!c) co_return run.abort(c.error().message);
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
    auto flow = cmd_flow(u, true);
    (void)co_await std::move(flow);
    u->port.reset();
}

// What follows Starting: update mode, then the transfer on the configured link.
asio::awaitable<Status> cmd_dfu_started(ModbusCtx* ctx, std::shared_ptr<DfuRun> run, std::vector<uint8_t> image) {
    const uint8_t slave_id = run->slave_id();
    const bool is_canfd = global_config().protocol_type == ZeltoProtocolType::CanFd;
    WV_INFO(kTarget, "enter OTA mode for slave[{}], is_canfd: {}", slave_id, is_canfd);
    if (is_canfd && !ctx->canfd_link) co_return run->abort(wv::modbus::kNoCanFdDriver);
    auto enter = ctx->write_single_register(slave_id, kEnterOtaRegister, 1);
    auto entered = co_await std::move(enter);
    if (!entered) co_return run->abort(entered.error().message);
    run->mark_update_mode();

    auto u = std::make_shared<CmdUpdate>();
    u->run = run;
    u->slave_id = slave_id;
    u->canfd = is_canfd;
    u->image_crc = wv::utils::crc32_words(image);
    u->image = std::move(image);
    if (is_canfd) {
        u->canfd_driver = true;
        u->canfd_hooks = ctx->canfd_link->hooks();
        u->bits_per_second = ctx->canfd_bitrate_kbps * 1000;
        auto flow = cmd_flow(u, false);
        Status outcome = co_await std::move(flow);
        co_return outcome;
    }

    WV_DEBUG(kTarget, "close modbus serial port");
    auto hold = wv::modbus::hold_port_for_update(*ctx);
    if (!hold) co_return run->abort(hold.error().message);
    WV_DEBUG(kTarget, "try open serial port: {}", ctx->port_name);
    auto ex = co_await asio::this_coro::executor;
    auto port = UpdatePort::open(ctx->port_name, kCmdDfuBaud, ex, std::move(*hold));
    if (!port) co_return run->abort(port.error().message);
    u->port = std::move(*port);
    run->on_end(UpdatePort::closer(u->port));
    auto send = cmd_send(u, pz::build_dfu_query(slave_id, false), false);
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

    auto file = open_ota_file(path);
    if (!file) co_return std::unexpected(file.error());
    const uint64_t size = file->size();
    if (size < kCmdMinFileSize) {
        WV_ERROR(kTarget, "Error reading ota file, file_size: {}", size);
        co_return op_error("File size too small");
    }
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

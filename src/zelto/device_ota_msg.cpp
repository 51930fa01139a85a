// The message-protocol update of V1 hands: OTA requests in UAppToMtr messages, the hand's
// MtrOtaResp answers cut from the update port by a frame parser. The hand names the offset it
// wants next; the update sends the file's bytes from there. Every answer is waited for a
// bounded time; a refusal or a wait that runs out ends the update Aborted.
#include <algorithm>
#include <chrono>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "proto/msg_parser.hpp"
#include "proto/zelto/msg_builder.hpp"
#include "runtime/runtime.hpp"
#include <asio/this_coro.hpp>
#include "utils/log.hpp"
#include "zelto/config.hpp"
#include "zelto/device_ota.hpp"
#include "zelto/device_ota_port.hpp"

namespace wv::zelto::device_ota {
namespace {
namespace zp = wv::zelto_proto;
using wv::modbus::ModbusCtx;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kOtaMinFileSize = 513;
constexpr size_t kOtaTrailer = 20;
constexpr uint32_t kOtaChunk = 499;
constexpr auto kOtaPause = std::chrono::milliseconds(200);

struct OtaImage {
    OtaFile file;
    uint32_t image_size = 0;
    uint32_t crc32 = 0;
    uint32_t ota_version = 0;
};

uint32_t be16(const std::vector<uint8_t>& b, size_t i) { return uint32_t{b[i]} << 8 | b[i + 1]; }

// The file and what its trailer says. The trailer gives the image size's low 16 bits only; the
// image is what precedes the trailer, so the size is taken as the largest value with those low
// bits that still fits before the trailer (never more bytes than the file holds).
Result<OtaImage> load_ota_file(const std::string& path) {
    auto file = load_dfu_file(path, kOtaMinFileSize);
    if (!file) return std::unexpected(file.error());
    const uint64_t size = file->size();
    auto trailer = file->read_at(size - kOtaTrailer, kOtaTrailer);
    if (!trailer) return std::unexpected(trailer.error());
    OtaImage img;
    const uint64_t room = size - kOtaTrailer;
    const uint64_t low = be16(*trailer, 2);
    uint64_t image_size = (room & ~uint64_t{0xFFFF}) | low;
    if (image_size > room) image_size -= 0x10000;  // room > 492, so this stays positive when low <= room
    if (low > room || image_size == 0 || image_size > 0xFFFFFFFFu)
        return op_error(fmt::format("image size in the trailer ({}) does not fit the file ({} bytes)", low, size));
    img.image_size = static_cast<uint32_t>(image_size);
    img.ota_version = be16(*trailer, 10);
    img.crc32 = be16(*trailer, 16) << 16 | be16(*trailer, 18);
    img.file = std::move(*file);
    return img;
}

// The name of an OTA status ("ERR_FW_CRC_CHECK"), or its number when the hand sent another.
std::string status_name(int32_t v) {
    for (const auto& row : zp::OtaStatus_values_)
        if (row.value == v) return fmt::format("{} ({})", row.json, v);
    return fmt::format("{}", v);
}

bool ends_update(zp::OtaStatus s) {
    switch (s) {
        case zp::OtaStatus::ErrStep:
        case zp::OtaStatus::ErrParameter:
        case zp::OtaStatus::ErrFwInfoWrong:
        case zp::OtaStatus::ErrFwCrcCheck:
        case zp::OtaStatus::ErrRebootRefused:
        case zp::OtaStatus::FatalOtaDisabled:
        case zp::OtaStatus::ErrOtaTransmitTimeout:
        case zp::OtaStatus::ErrUnknown: return true;
        default: return false;
    }
}

struct OtaUpdate {
    std::shared_ptr<DfuRun> run;
    uint8_t slave_id = 0;
    OtaImage image;
    std::shared_ptr<UpdatePort> port;
    std::optional<wv::proto::MsgParser> parser;
    std::optional<wv::proto::MsgReceiver> messages;
};

// Whether a response's frame comes from the slave being updated: the motor board module that
// the requests go to, or the board addressed by the slave id itself.
bool from_slave(uint8_t source, uint8_t slave_id) {
    return source == static_cast<uint8_t>(wv::proto::ZeltoModuleId::Mtr) || source == slave_id;
}

// The slave's next OTA response, nullopt when `until` passed first, or the error of a failed
// port. Responses of other devices are passed over (Debug).
asio::awaitable<Result<std::optional<zp::MtrOtaResp>>> ota_reply(std::shared_ptr<OtaUpdate> u, Clock::time_point until) {
    using Out = Result<std::optional<zp::MtrOtaResp>>;
    for (;;) {
        while (auto next = u->messages->try_recv()) {
            if (auto* lag = std::get_if<wv::runtime::Lagged>(&*next)) {
                WV_ERROR(kTarget, "Error receiving message: {}", *lag);
                continue;
            }
            if (!std::holds_alternative<wv::proto::ChannelItem>(*next)) continue;
            const auto& msg = std::get<wv::proto::ChannelItem>(*next).second;
            // Keys in the messages seen on the line (a factory request echoed) never reach a log.
            WV_DEBUG(kTarget, "Received message: {}", msg.debug_text(false, /*redact=*/true));
            const auto* zelto = std::get_if<wv::proto::ZeltoMessage>(&msg.value);
            if (zelto == nullptr) continue;
            const auto* to_app = std::get_if<wv::proto::Box<zp::UMtrToApp>>(&zelto->value);
            if (to_app == nullptr || !(*to_app)->ota_resp) continue;
            if (!from_slave(msg.source, u->slave_id)) {
                WV_DEBUG(kTarget, "OTA response from module {} ignored: the update is for slave[{}]", msg.source,
                         u->slave_id);
                continue;
            }
            co_return Out(std::optional(*(*to_app)->ota_resp));
        }
        auto rd = u->port->read_until(until);
        auto bytes = co_await std::move(rd);
        if (!bytes) co_return Out(std::unexpected(bytes.error()));
        if (!*bytes) co_return Out(std::nullopt);
        u->parser->receive_data(std::to_string(u->slave_id), **bytes);
    }
}

// What the wait for the answer to one request came to: the answer, nothing (the wait ran out),
// or the end of the update (its outcome).
struct OtaAnswer {
    std::optional<zp::MtrOtaResp> resp;
    std::optional<Status> ended;
};

// The slave's answer to `cmd` before `until`. A completion report ends the update Completed
// whatever command it names; a response to another command is passed over (Debug, naming
// `phase`); a failed port ends the update Aborted.
asio::awaitable<OtaAnswer> ota_answer(std::shared_ptr<OtaUpdate> u, zp::OtaCmd cmd, const char* phase,
                                      Clock::time_point until) {
    for (;;) {
        auto rr = ota_reply(u, until);
        auto r = co_await std::move(rr);
        if (!r) co_return OtaAnswer{std::nullopt, u->run->abort(r.error().message, r.error().code)};
        if (!*r) co_return OtaAnswer{};
        if (static_cast<zp::OtaStatus>((*r)->cmd_status) == zp::OtaStatus::OkFwUpdated) {
            WV_INFO(kTarget, "OTA finished");
            u->run->complete();
            co_return OtaAnswer{std::nullopt, Status{}};
        }
        if (static_cast<zp::OtaCmd>((*r)->cmd_code) != cmd) {
            WV_DEBUG(kTarget, "OTA response ignored while {}, cmd_code: {}", phase, (*r)->cmd_code);
            continue;
        }
        co_return OtaAnswer{std::move(**r), std::nullopt};
    }
}

Clock::duration ota_wait(size_t out) { return reply_wait(out, 64, kOtaDfuBaud); }

// The update from the enter-OTA request on (the start procedure sent it).
asio::awaitable<Status> ota_flow(std::shared_ptr<OtaUpdate> u) {
    DfuRun& run = *u->run;
    const uint8_t slave = u->slave_id;
    const uint32_t size = u->image.image_size;
    auto timeout = [&](const char* what, Clock::duration wait) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
        return run.abort(fmt::format("no reply to {} from slave[{}] within {} ms", what, slave, ms));
    };

    // Update mode: a prep report may come first.
    Clock::duration wait = ota_wait(32);
    Clock::time_point until = Clock::now() + wait;
    for (;;) {
        auto next = ota_answer(u, zp::OtaCmd::OtacmdEnterOta, "entering OTA mode", until);
        OtaAnswer a = co_await std::move(next);
        if (a.ended) co_return *a.ended;
        if (!a.resp) co_return timeout("EnterOta", wait);
        const auto status = static_cast<zp::OtaStatus>(a.resp->cmd_status);
        if (status == zp::OtaStatus::OkEnterOtaPrep) {
            WV_INFO(kTarget, "Device entered OTA prep mode");
            continue;
        }
        if (status == zp::OtaStatus::OkOtaStarted) {
            WV_INFO(kTarget, "Device entered OTA mode");
            break;
        }
        co_return run.abort(fmt::format("Device failed to enter OTA mode, status: {}", status_name(a.resp->cmd_status)));
    }
    run.set_state(DfuState::Started);

    co_await wv::runtime::sleep_for(kOtaPause);
    auto info_frame = wv::proto::zelto::encode_fw_info_request(u->image.ota_version, size, u->image.crc32);
    const size_t info_len = info_frame.size();
    auto wi = u->port->write(std::move(info_frame));
    if (auto st = co_await std::move(wi); !st) WV_ERROR(kTarget, "Failed to write to serial port: {}", st.error().message);
    uint32_t offset = 0;
    {
        wait = ota_wait(info_len);
        auto next = ota_answer(u, zp::OtaCmd::OtacmdSendFwInfo, "sending FW info", Clock::now() + wait);
        OtaAnswer a = co_await std::move(next);
        if (a.ended) co_return *a.ended;
        if (!a.resp) co_return timeout("SendFwInfo", wait);
        if (static_cast<zp::OtaStatus>(a.resp->cmd_status) != zp::OtaStatus::OkFwInfo)
            co_return run.abort(fmt::format("Device failed to validate FW info, status: {}", status_name(a.resp->cmd_status)));
        WV_INFO(kTarget, "Device validated FW info");
        if (a.resp->cmd_extra_info) offset = a.resp->cmd_extra_info->next_offset_expected().value_or(0);
    }

    // The data: each answer names the offset the hand wants next.
    bool first = true;
    uint32_t sent_offset = kNoOffset;
    int sends = 0;
    int corrections = 0;
    bool need_send = true;
    std::optional<Clock::time_point> completion_until;  // set once nothing is left to send
    for (;;) {
        if (need_send && offset < size) {
            const uint32_t len = std::min(size - offset, kOtaChunk);
            run.status().last_offset = offset;
            if (first) {
                co_await wv::runtime::sleep_for(kOtaPause);
                WV_INFO(kTarget, "Device validated FW info, send data, offset: {}", offset);
                first = false;
            } else {
                if (offset == 0) co_await wv::runtime::sleep_for(kOtaPause);
                WV_DEBUG(kTarget, "Device send FW data, offset: {}", offset);
            }
            auto chunk = u->image.file.read_at(offset, len);
            if (!chunk) co_return run.abort(fmt::format("Error loading ota file: {}", chunk.error().message));
            auto frame = wv::proto::zelto::encode_fw_data_request(slave, offset, std::move(*chunk));
            const size_t frame_len = frame.size();
            auto w = u->port->write(std::move(frame));
            if (auto st = co_await std::move(w); !st) WV_ERROR(kTarget, "Failed to write to serial port: {}", st.error().message);
            sends = offset == sent_offset ? sends + 1 : 1;
            sent_offset = offset;
            run.set_state(DfuState::Transfer);
            if (offset != 0)
                run.progress((static_cast<float>(offset) + static_cast<float>(len)) / static_cast<float>(size));
            run.status().last_offset = kNoOffset;
            // The hand checks the whole image before it answers the last chunk.
            if (offset + len >= size) {
                wait = kOtaCompletionWait;
                if (!completion_until) completion_until = Clock::now() + wait;
                until = *completion_until;
            } else {
                wait = ota_wait(frame_len);
                until = Clock::now() + wait;
            }
        }
        need_send = true;
        auto next = ota_answer(u, zp::OtaCmd::OtacmdSendFwData, "sending FW data", until);
        OtaAnswer a = co_await std::move(next);
        if (a.ended) co_return *a.ended;
        if (!a.resp) {
            if (offset < size && !completion_until && sends <= kMaxResends) {
                WV_DEBUG(kTarget, "no reply to SendFwData at offset {} from slave[{}], sending it again", offset, slave);
                continue;
            }
            co_return timeout(completion_until ? "the last SendFwData" : "SendFwData", wait);
        }
        const zp::MtrOtaResp& resp = *a.resp;
        const auto status = static_cast<zp::OtaStatus>(resp.cmd_status);
        if (ends_update(status))
            co_return run.abort(fmt::format("Device refused FW data, status: {}", status_name(resp.cmd_status)));
        std::optional<uint32_t> named;
        if (resp.cmd_extra_info) named = resp.cmd_extra_info->next_offset_expected();
        const uint32_t next_offset = named.value_or(0);
        if (status == zp::OtaStatus::ErrFwDataOffset) {
            if (++corrections > kMaxOffsetCorrections)
                co_return run.abort(fmt::format("Device named a new offset {} times in a row, last: {}", corrections, next_offset));
            WV_INFO(kTarget, "Device send FW data, cmd_status, {}", resp.cmd_status);
        } else {
            corrections = 0;
            if (status != zp::OtaStatus::OkFwDataAccepted)
                WV_INFO(kTarget, "Device send FW data, cmd_status, {}", resp.cmd_status);
        }
        if (next_offset >= size) {
            // Nothing left to send: the hand's completion report ends the update.
            if (next_offset > size) WV_WARN(kTarget, "OTA offset exceeds file size, offset: {}", next_offset);
            offset = next_offset;
            wait = kOtaCompletionWait;
            if (!completion_until) completion_until = Clock::now() + wait;
            until = *completion_until;
            need_send = false;
            continue;
        }
        if (next_offset == sent_offset && sends > kMaxResends)
            co_return run.abort(fmt::format("slave[{}] did not take the FW data at offset {} after {} sends", slave, next_offset, sends));
        offset = next_offset;
    }
}

asio::awaitable<void> ota_task(std::shared_ptr<OtaUpdate> u) {
    try {
        auto flow = ota_flow(u);
        (void)co_await std::move(flow);
    } catch (const std::bad_alloc&) {
        // Nobody awaits this task: the update ends Aborted, saying why, and its port is closed.
        u->run->end_out_of_memory();
    } catch (const std::exception& e) {
        u->run->end_failed(e);  // never without saying why
    }
    u->port.reset();
}

// What follows Starting: update mode, the pause, the reopened port, the enter-OTA request and
// the update's task.
asio::awaitable<Status> ota_dfu_started(ModbusCtx* ctx, std::shared_ptr<DfuRun> run, uint64_t wait_secs,
                                        OtaImage image) {
    const uint8_t slave_id = run->slave_id();
    if (!ZeltoConfig::is_modbus()) {
        run->aborted("assertion failed: Self::is_modbus()");
        co_return fatal_error("assertion failed: Self::is_modbus()");
    }
    // The message protocol needs the hand's serial port, which a CAN FD client does not have:
    // refused before the hand is put into update mode, where nothing could take it out again.
    if (ctx->is_canfd()) co_return run->aborted(kOtaNeedsSerialPort);
    WV_DEBUG(kTarget, "set OTA mode for slave[{}]", slave_id);
    auto enter = ctx->write_single_register(slave_id, kEnterOtaRegister, 1);
    auto entered = co_await std::move(enter);
    if (!entered) co_return run->abort(entered.error().message, entered.error().code);
    run->mark_update_mode();
    WV_DEBUG(kTarget, "close modbus serial port");
    auto hold = wv::modbus::hold_port_for_update(*ctx);
    if (!hold) co_return run->abort(hold.error().message, hold.error().code);
    WV_INFO(kTarget, "wait for device to enter OTA mode");
    if (wait_secs > 0) co_await wv::runtime::sleep_for(std::chrono::seconds(static_cast<int64_t>(wait_secs)));
    WV_DEBUG(kTarget, "try open serial port: {}", ctx->port_name);
    const auto ex = update_worker(*ctx);
    auto port = UpdatePort::open(ctx->port_name, kOtaDfuBaud, ex, std::move(*hold));
    if (!port) co_return run->abort(port.error().message, port.error().code);

    auto u = std::make_shared<OtaUpdate>();
    u->run = run;
    u->slave_id = slave_id;
    u->image = std::move(image);
    u->port = std::move(*port);
    run->on_end(UpdatePort::closer(u->port));
    u->parser.emplace(wv::proto::MsgParser::create("test-zelto", wv::proto::MsgType::Zelto, &wv::proto::received_log()));
    u->messages.emplace(u->parser->subscribe());
    auto send = u->port->write(wv::proto::zelto::encode_enter_ota_request());
    if (auto st = co_await std::move(send); !st) WV_ERROR(kTarget, "Failed to write to serial port: {}", st.error().message);
    wv::runtime::spawn(ota_task(std::move(u)), ex);
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> start_ota_dfu(ModbusCtx& ctx, uint8_t slave_id, std::string path, uint64_t wait_secs,
                                      DfuStateFn state_cb, DfuProgressFn progress_cb) {
    auto claim = claim_device(slave_id, path);
    auto claimed = co_await std::move(claim);
    if (!claimed) co_return std::unexpected(claimed.error());
    auto& [dev, entry_guard] = *claimed;

    // The file is checked before the hand is put into update mode: a hand left in update mode
    // with nothing to answer it, and a start reported as a success, help nobody.
    auto image = load_ota_file(path);
    if (!image) {
        WV_ERROR(kTarget, "Error loading ota file: {}", image.error().message);
        co_return std::unexpected(image.error());
    }

    auto run = accept_start(dev, slave_id, std::move(state_cb), std::move(progress_cb));
    entry_guard.release();
    auto rest = ota_dfu_started(&ctx, run, wait_secs, std::move(*image));
    Status outcome = co_await std::move(rest);
    co_return outcome;
}

}  // namespace wv::zelto::device_ota

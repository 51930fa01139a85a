// The message-protocol update of V1 hands: OTA requests in UAppToMtr messages, the hand's
// MtrOtaResp answers read from a frame parser's message stream. The hand names the offset it
// wants next; the task sends the file's bytes from there.
#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "proto/msg_parser.hpp"
#include "proto/zelto/msg_builder.hpp"
#include "runtime/runtime.hpp"
#include "utils/log.hpp"
#include "zelto/config.hpp"
#include "zelto/device_ota.hpp"

namespace wv::zelto::device_ota {
namespace {
namespace zp = wv::zelto_proto;
using wv::modbus::ModbusCtx;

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
    auto file = open_ota_file(path);
    if (!file) return std::unexpected(file.error());
    const uint64_t size = file->size();
    if (size < kOtaMinFileSize) {
        WV_ERROR(kTarget, "Error reading ota file, file_size: {}", size);
        return op_error("File size too small");
    }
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

// Pauses for wait_secs seconds; values beyond the clock's range wait the longest it holds.
std::chrono::steady_clock::duration wait_duration(uint64_t secs) {
    using D = std::chrono::steady_clock::duration;
    constexpr uint64_t max_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
    if (secs >= max_secs) return D::max() / 2;
    return std::chrono::seconds(static_cast<int64_t>(secs));
}

struct OtaTask {
    wv::proto::MsgReceiver messages;
    DfuStatus status;  // the copy taken at start
    OtaImage image;
    uint8_t slave_id = 0;
    wv::serial::SharedSerialWriter writer;
};

// The reader's side: every read goes into the one parser, in the order read.
struct ChunkHandlerCtx {
    wv::runtime::AsyncMutex lock;
    std::optional<wv::proto::MsgParser> parser;
    uint8_t slave_id = 0;
};

asio::awaitable<void> dfu_chunk_handler_task(std::shared_ptr<ChunkHandlerCtx> c, std::vector<uint8_t> bytes) {
    auto guard = co_await c->lock.lock();
    c->parser->receive_data(std::to_string(c->slave_id), bytes);
}

// What send-data decided.
enum class Next { Continue, End };

asio::awaitable<Next> send_data(OtaTask& t, const zp::MtrOtaResp& resp, bool info_path) {
    std::optional<uint32_t> named;
    if (resp.cmd_extra_info) named = resp.cmd_extra_info->next_offset_expected();
    const uint32_t offset = named.value_or(0);
    if (offset == t.status.last_offset) {
        WV_INFO(kTarget, "in queue, ignore message, offset: {}", offset);
        co_return Next::End;
    }
    // An offset at or past the end names no image bytes: sending from there would send the
    // trailer or nothing at all.
    if (offset >= t.image.image_size) {
        WV_WARN(kTarget, "OTA offset exceeds file size, offset: {}", offset);
        co_return Next::End;
    }
    const uint32_t len = std::min(t.image.image_size - offset, kOtaChunk);
    t.status.last_offset = offset;
    if (info_path) {
        co_await wv::runtime::sleep_for(kOtaPause);
        WV_INFO(kTarget, "Device validated FW info, send data, offset: {}", offset);
    } else {
        if (offset == 0) co_await wv::runtime::sleep_for(kOtaPause);
        WV_DEBUG(kTarget, "Device send FW data, offset: {}", offset);
    }
    auto chunk = t.image.file.read_at(offset, len);
    if (!chunk) {
        WV_ERROR(kTarget, "Error loading ota file: {}", chunk.error().message);
        co_return Next::End;
    }
    auto frame = wv::proto::zelto::encode_fw_data_request(t.slave_id, offset, std::move(*chunk));
    auto w = dfu_serial_write(t.writer, std::move(frame));
    co_await std::move(w);
    auto s = trigger_dfu_state(t.status, DfuState::Transfer);
    co_await std::move(s);
    if (offset != 0) {
        auto p = trigger_dfu_progress(t.status, (static_cast<float>(offset) + static_cast<float>(len)) /
                                                    static_cast<float>(t.image.image_size));
        co_await std::move(p);
    }
    t.status.last_offset = kNoOffset;
    co_return Next::Continue;
}

asio::awaitable<Next> handle_response(OtaTask& t, const zp::MtrOtaResp& resp) {
    const auto cmd = static_cast<zp::OtaCmd>(resp.cmd_code);
    const auto status = static_cast<zp::OtaStatus>(resp.cmd_status);
    if (status == zp::OtaStatus::OkFwUpdated) {
        WV_INFO(kTarget, "OTA finished");
        auto s = trigger_dfu_state(t.status, DfuState::Completed);
        co_await std::move(s);
        co_return Next::End;
    }
    switch (cmd) {
        case zp::OtaCmd::OtacmdEnterOta:
            if (status == zp::OtaStatus::OkEnterOtaPrep) {
                WV_INFO(kTarget, "Device entered OTA prep mode");
            } else if (status == zp::OtaStatus::OkOtaStarted) {
                WV_INFO(kTarget, "Device entered OTA mode");
                if (t.status.state != DfuState::Starting) {
                    WV_WARN(kTarget, "Device entered OTA mode, while dfu_state: {}", t.status.state);
                    co_return Next::Continue;
                }
                auto s = trigger_dfu_state(t.status, DfuState::Started);
                co_await std::move(s);
                t.status.last_offset = kNoOffset;
                co_await wv::runtime::sleep_for(kOtaPause);
                auto frame = wv::proto::zelto::encode_fw_info_request(t.image.ota_version, t.image.image_size,
                                                                      t.image.crc32);
                auto w = dfu_serial_write(t.writer, std::move(frame));
                co_await std::move(w);
            } else {
                WV_INFO(kTarget, "Device failed to enter OTA mode, status: {}", resp.cmd_status);
            }
            co_return Next::Continue;
        case zp::OtaCmd::OtacmdSendFwInfo:
            if (status == zp::OtaStatus::OkFwInfo) {
                WV_INFO(kTarget, "Device validated FW info");
                auto n = send_data(t, resp, true);
                co_return co_await std::move(n);
            } else {
                auto json = wv::pb::to_json(resp);
                WV_INFO(kTarget, "Device failed to validate FW info, {}", json ? *json : wv::pb::debug_text(resp));
            }
            co_return Next::Continue;
        case zp::OtaCmd::OtacmdSendFwData: {
            if (status != zp::OtaStatus::OkFwDataAccepted)
                WV_INFO(kTarget, "Device send FW data, cmd_status, {}", resp.cmd_status);
            auto n = send_data(t, resp, false);
            co_return co_await std::move(n);
        }
        default:
            // Unused, reboot, and codes this protocol does not know: nothing to do.
            WV_INFO(kTarget, "OTA response, cmd_code: {}", resp.cmd_code);
            co_return Next::Continue;
    }
}

asio::awaitable<void> dfu_ota_message_task(std::shared_ptr<OtaTask> t) {
    for (;;) {
        auto next_op = t->messages.recv();
        wv::proto::MsgNext next = co_await std::move(next_op);
        if (std::holds_alternative<wv::runtime::Closed>(next)) break;
        if (auto* lag = std::get_if<wv::runtime::Lagged>(&next)) {
            WV_ERROR(kTarget, "Error receiving message: {}", *lag);
            continue;
        }
        const auto& msg = std::get<wv::proto::ChannelItem>(next).second;
        if (wv::log::would_log(wv::log::Level::Debug)) WV_DEBUG(kTarget, "Received message: {}", msg.debug_text());
        const auto* zelto = std::get_if<wv::proto::ZeltoMessage>(&msg.value);
        if (zelto == nullptr) continue;
        const auto* to_app = std::get_if<wv::proto::Box<zp::UMtrToApp>>(&zelto->value);
        if (to_app == nullptr || !(*to_app)->ota_resp) continue;
        auto h = handle_response(*t, *(*to_app)->ota_resp);
        if (co_await std::move(h) == Next::End) break;
    }
}

}  // namespace

namespace {
// What follows Starting: update mode, the reopened port, the tasks and the enter-OTA request.
asio::awaitable<Status> ota_dfu_started(ModbusCtx& ctx, uint8_t slave_id, DfuStatus& status, uint64_t wait_secs,
                                        OtaImage image) {
    if (!ZeltoConfig::is_modbus()) co_return fatal_error("assertion failed: Self::is_modbus()");
    WV_DEBUG(kTarget, "set OTA mode for slave[{}]", slave_id);
    auto enter = ctx.write_single_register(slave_id, kEnterOtaRegister, 1);
    auto entered = co_await std::move(enter);
    if (!entered) co_return entered;
    WV_DEBUG(kTarget, "close modbus serial port");
    if (auto st = ctx.close(); !st) co_return st;
    WV_INFO(kTarget, "wait for device to enter OTA mode");
    if (wait_secs > 0) co_await wv::runtime::sleep_for(wait_duration(wait_secs));
    WV_DEBUG(kTarget, "try open serial port: {}", ctx.port_name);
    auto stream = wv::serial::open_serial_stream(ctx.port_name, kOtaDfuBaud);
    if (!stream) co_return std::unexpected(stream.error());
    auto [reader, writer] = std::move(*stream);

    auto handler_ctx = std::make_shared<ChunkHandlerCtx>();
    handler_ctx->parser.emplace(wv::proto::MsgParser::create("test-zelto", wv::proto::MsgType::Zelto));
    handler_ctx->slave_id = slave_id;
    auto task = std::make_shared<OtaTask>(OtaTask{handler_ctx->parser->subscribe(), status, std::move(image),
                                                  slave_id, writer});
    wv::runtime::spawn(dfu_ota_message_task(std::move(task)));
    DfuReadHandler handler = [handler_ctx](std::vector<uint8_t> bytes) {
        return dfu_chunk_handler_task(handler_ctx, std::move(bytes));
    };
    auto home = reader->stream.get_executor();
    wv::runtime::spawn(dfu_serial_reader_task(reader, std::move(handler)), home);

    auto send = dfu_serial_write(writer, wv::proto::zelto::encode_enter_ota_request());
    co_await std::move(send);
    co_return Status{};
}
}  // namespace

asio::awaitable<Status> start_ota_dfu(ModbusCtx& ctx, uint8_t slave_id, std::string path, uint64_t wait_secs,
                                      DfuStateFn state_cb, DfuProgressFn progress_cb) {
    if (auto st = check_dfu_path(path); !st) co_return st;
    auto lookup = get_device(slave_id);
    SharedDevice dev = co_await std::move(lookup);
    auto entry_guard = co_await dev->lock.lock();
    DfuStatus& status = dev->device.dfu_status;
    if (auto st = check_dfu_available(dev->device); !st) co_return st;

    // The file is checked before the hand is put into update mode: a hand left in update mode
    // with nothing to answer it, and a start reported as a success, help nobody.
    auto image = load_ota_file(path);
    if (!image) {
        WV_ERROR(kTarget, "Error loading ota file: {}", image.error().message);
        co_return std::unexpected(image.error());
    }

    auto run = run_accepted_start(status, slave_id, std::move(state_cb), std::move(progress_cb),
                                  ota_dfu_started(ctx, slave_id, status, wait_secs, std::move(*image)));
    Status outcome = co_await std::move(run);
    co_return outcome;
}

}  // namespace wv::zelto::device_ota

#include "zelto/device_ota.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "proto/zelto/dfu_cmd_builder.hpp"
#include "proto/zelto/dfu_cmd_parser.hpp"
#include "runtime/runtime.hpp"
#include "utils/crc.hpp"
#include "utils/log.hpp"
#include "zelto/config.hpp"

namespace wv::zelto::device_ota {
namespace {
namespace pz = wv::proto::zelto;
using wv::modbus::ModbusCtx;

// The system's error of a failed file operation: its text, and its detailed form for the log.
const char* io_kind(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}
std::string io_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
std::string io_debug(int err) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, io_kind(err), std::strerror(err));
}

struct DeviceTable {
    wv::runtime::AsyncMutex lock;
    std::map<uint8_t, SharedDevice> devices;
};
DeviceTable& device_table() {
    static DeviceTable* t = new DeviceTable();  // process-wide, never destroyed
    return *t;
}

// ---- command protocol: what one reply asks for -----------------------------------------------

struct CmdStep {
    std::optional<DfuState> state_first;  // reported before the command goes out
    std::vector<uint8_t> command;         // nothing to send when empty
    std::optional<DfuState> state_after;  // reported after the command (a data chunk)
    std::optional<float> progress;
    bool ends = false;
};

CmdStep cmd_step(const pz::DfuResponse& resp, const std::vector<uint8_t>& image, uint32_t image_crc,
                 uint8_t slave_id, bool raw) {
    CmdStep step;
    const uint32_t size = static_cast<uint32_t>(image.size());
    if (auto* info = std::get_if<pz::DfuDeviceInfo>(&resp)) {
        WV_INFO(kTarget, "Device ID: {:#04x}, Firmware Version: {}, Hardware Version: {}", info->device_id,
                info->fw_version, info->hw_version);
        step.state_first = DfuState::Starting;
        step.command = pz::build_dfu_start(slave_id, size, raw);
    } else if (auto* start = std::get_if<pz::DfuStartUpgrade>(&resp)) {
        WV_INFO(kTarget, "Device ID: {:#04x}, Start Upgrade: {}", start->device_id, start->status);
        if (start->status == 0) {
            WV_INFO(kTarget, "Start Upgrade: success");
            step.state_first = DfuState::Started;
            const size_t len = std::min(kCmdChunk, image.size());
            auto cmd = pz::build_dfu_transfer(slave_id, 0, std::span(image.data(), len), raw);
            if (cmd) step.command = std::move(*cmd);
        } else {
            if (start->status == 1) WV_INFO(kTarget, "Start Upgrade: pwd error");
            else WV_INFO(kTarget, "Start Upgrade: failed, status: {}", start->status);
            step.command = pz::build_dfu_exit(slave_id, raw);
        }
    } else if (auto* data = std::get_if<pz::DfuTransferData>(&resp)) {
        const uint32_t n = data->next_offset;
        if (raw) WV_DEBUG(kTarget, "Device ID: {:#04x}, Transfer Data: {}/{}", data->device_id, n, size);
        else WV_DEBUG(kTarget, "Device ID: {:#04x}, Transfer Data: {}", data->device_id, n);
        if (n >= size) {
            WV_INFO(kTarget, "Send Transfer Done");
            step.command = pz::build_dfu_done(data->device_id, image_crc, raw);
        } else {
            const size_t len = std::min<size_t>(kCmdChunk, size - n);
            auto cmd = pz::build_dfu_transfer(slave_id, n, std::span(image.data() + n, len), raw);
            if (cmd) step.command = std::move(*cmd);
            step.state_after = DfuState::Transfer;
            step.progress = (static_cast<float>(n) + static_cast<float>(len)) / static_cast<float>(size);
        }
    } else if (auto* done = std::get_if<pz::DfuTransferDone>(&resp)) {
        WV_INFO(kTarget, "Device ID: {:#04x}, Transfer Done, status: {}", done->device_id, done->status);
        step.state_first = DfuState::Completed;
        step.ends = true;
    } else if (auto* exit = std::get_if<pz::DfuExitUpgrade>(&resp)) {
        WV_INFO(kTarget, "Device ID: {:#04x}, Exit Upgrade: {}", exit->device_id, exit->status);
        step.state_first = DfuState::Aborted;
        step.ends = true;
    }
    return step;
}

// ---- command protocol over CAN FD: the whole update, request by request ----------------------

asio::awaitable<Status> cmd_dfu_canfd(ModbusCtx& ctx, uint8_t slave_id, DfuStatus& status,
                                      std::vector<uint8_t> image, std::vector<uint8_t> query) {
    const uint32_t crc = wv::utils::crc32_words(image);
    auto first = ctx.canfd_send_raw(slave_id, std::move(query));
    auto reply = co_await std::move(first);
    if (!reply) co_return std::unexpected(reply.error());
    for (;;) {
        auto resp = pz::parse_dfu_response(slave_id, *reply);
        if (!resp) {
            // A reply the protocol does not know ends the update unfinished: the caller is told.
            WV_DEBUG(kTarget, "DFU reply not understood: {}", resp.error().message);
            co_return std::unexpected(resp.error());
        }
        CmdStep step = cmd_step(*resp, image, crc, slave_id, true);
        if (step.state_first) {
            auto t = trigger_dfu_state(status, *step.state_first);
            co_await std::move(t);
        }
        if (step.ends) co_return Status{};
        auto exchange = ctx.canfd_send_raw(slave_id, std::move(step.command));
        auto next = co_await std::move(exchange);
        if (!next) co_return std::unexpected(next.error());
        if (step.state_after) {
            auto t = trigger_dfu_state(status, *step.state_after);
            co_await std::move(t);
        }
        if (step.progress) {
            auto p = trigger_dfu_progress(status, *step.progress);
            co_await std::move(p);
        }
        reply = std::move(next);
    }
}

// ---- command protocol over the serial port: one reply at a time, in the reader ---------------

struct CmdSerialContext {
    uint8_t slave_id = 0;
    std::vector<uint8_t> image;
    uint32_t image_crc = 0;
    wv::runtime::AsyncMutex status_lock;
    DfuStatus status;  // the copy taken when the reader starts
    wv::serial::SharedSerialWriter writer;
    pz::DfuFrameCutter cutter;
};

asio::awaitable<void> dfu_cmd_response_task(std::shared_ptr<CmdSerialContext> c, std::vector<uint8_t> frame) {
    auto checked = pz::parse_dfu_frame(frame);
    if (!checked) {
        WV_DEBUG(kTarget, "DFU reply dropped: {}", checked.error().message);
        co_return;
    }
    auto resp = pz::parse_dfu_response(checked->first, checked->second);
    if (!resp) {
        WV_DEBUG(kTarget, "DFU reply dropped: {}", resp.error().message);
        co_return;
    }
    CmdStep step = cmd_step(*resp, c->image, c->image_crc, c->slave_id, false);
    if (step.state_first) {
        auto g = co_await c->status_lock.lock();
        auto t = trigger_dfu_state(c->status, *step.state_first);
        co_await std::move(t);
    }
    if (!step.command.empty()) {
        auto w = dfu_serial_write(c->writer, std::move(step.command));
        co_await std::move(w);
    }
    if (step.state_after || step.progress) {
        auto g = co_await c->status_lock.lock();
        if (step.state_after) {
            auto t = trigger_dfu_state(c->status, *step.state_after);
            co_await std::move(t);
        }
        if (step.progress) {
            auto p = trigger_dfu_progress(c->status, *step.progress);
            co_await std::move(p);
        }
    }
}

asio::awaitable<void> cmd_read_handler(std::shared_ptr<CmdSerialContext> c, std::vector<uint8_t> bytes) {
    for (auto& frame : c->cutter.push(bytes)) {
        auto h = dfu_cmd_response_task(c, std::move(frame));
        co_await std::move(h);
    }
}

}  // namespace

// ---- device table and notifications ----------------------------------------------------------

void DfuStatus::set_state_callback(DfuStateFn f) {
    state_callback = std::make_shared<CallbackHolder<DfuStateFn>>(std::move(f));
}

void DfuStatus::set_progress_callback(DfuProgressFn f) {
    progress_callback = std::make_shared<CallbackHolder<DfuProgressFn>>(std::move(f));
}

asio::awaitable<SharedDevice> get_device(uint8_t slave_id) {
    auto& table = device_table();
    auto guard = co_await table.lock.lock();
    auto& slot = table.devices[slave_id];
    if (!slot) {
        slot = std::make_shared<DeviceEntry>();
        slot->device.slave_id = slave_id;
    }
    co_return slot;
}

asio::awaitable<void> trigger_dfu_state(DfuStatus& status, DfuState state) {
    if (status.state == state) co_return;
    status.state = state;
    StateCallback holder = status.state_callback;
    if (!holder) co_return;
    auto guard = co_await holder->lock.lock();
    if (holder->fn) holder->fn(state);
}

asio::awaitable<void> trigger_dfu_progress(const DfuStatus& status, float progress) {
    ProgressCallback holder = status.progress_callback;
    if (!holder) co_return;
    WV_TRACE(kTarget, "trigger_dfu_progress: {:.2f}%", progress * 100.0f);
    auto guard = co_await holder->lock.lock();
    if (holder->fn) holder->fn(progress);
}

Status check_dfu_available(const ZeltoDevice& device) {
    const DfuState s = device.dfu_status.state;
    if (s == DfuState::Idle || s == DfuState::Aborted) return {};
    WV_WARN(kTarget, "start_dfu, while dfu is not available for slave[{}], state: {}", device.slave_id, s);
    return op_error("dfu is not available");
}

Status check_dfu_path(const std::string& path) {
    if (path.empty()) return op_error("file path is empty");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return op_error("file not exists");
    return {};
}

// ---- the firmware file -----------------------------------------------------------------------

OtaFile::OtaFile(OtaFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
OtaFile& OtaFile::operator=(OtaFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
    }
    return *this;
}
OtaFile::~OtaFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<uint8_t>> OtaFile::read_at(uint64_t offset, size_t len) const {
    std::vector<uint8_t> out(len);
    size_t got = 0;
    while (got < len) {
        ssize_t r = ::pread(fd_, out.data() + got, len - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return op_error(io_text(errno));
        }
        if (r == 0) return op_error("failed to fill whole buffer");
        got += static_cast<size_t>(r);
    }
    return out;
}

Result<OtaFile> open_ota_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        WV_ERROR(kTarget, "Error opening ota file: {}", io_debug(err));
        return op_error(io_text(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        WV_ERROR(kTarget, "Error opening ota file: {}", io_debug(err));
        return op_error(io_text(err));
    }
    if (S_ISDIR(st.st_mode)) {  // opens, but reads fail: refuse it before the hand is touched
        ::close(fd);
        WV_ERROR(kTarget, "Error opening ota file: {}", io_debug(EISDIR));
        return op_error(io_text(EISDIR));
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    WV_INFO(kTarget, "load_dfu_file, file_size: {}", size);
    return OtaFile(fd, size);
}

// ---- serial link -------------------------------------------------------------------------------

asio::awaitable<void> dfu_serial_write(wv::serial::SharedSerialWriter writer, std::vector<uint8_t> bytes) {
    auto guard = co_await writer->lock.lock();
    std::error_code ec;
    try {
        co_await asio::async_write(writer->stream, asio::buffer(bytes), asio::use_awaitable);
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    if (ec) WV_ERROR(kTarget, "Failed to write to serial port: {}", ec.message());
}

asio::awaitable<void> dfu_serial_reader_task(wv::serial::SharedSerialReader reader, DfuReadHandler handler) {
    auto guard = co_await reader->lock.lock();
    for (;;) {
        std::vector<uint8_t> buf(wv::serial::SERIAL_READ_CHUNK, 0);
        std::error_code ec;
        size_t n = 0;
        try {
            n = co_await reader->stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
        } catch (const std::system_error& e) {
            ec = e.code();
        }
        // End of stream; a pseudo-terminal whose other end closed reports EIO instead.
        if (ec == asio::error::eof || ec == std::errc::io_error || (!ec && n == 0)) break;
        if (ec == asio::error::operation_aborted) break;
        if (ec) {
            WV_ERROR(kTarget, "failed to read from serial port: {}", ec.message());
            break;
        }
        buf.resize(n);
        auto h = handler(std::move(buf));
        co_await std::move(h);
    }
}

// ---- command protocol ----------------------------------------------------------------------------

namespace {
asio::awaitable<Status> cmd_dfu_started(ModbusCtx& ctx, uint8_t slave_id, DfuStatus& status,
                                        std::vector<uint8_t> image);
}  // namespace

asio::awaitable<Status> start_cmd_dfu(ModbusCtx& ctx, uint8_t slave_id, std::string path, DfuStateFn state_cb,
                                      DfuProgressFn progress_cb) {
    if (!ZeltoConfig::is_modbus_v2()) co_return fatal_error("assertion failed: Self::is_modbus_v2()");
    if (auto st = check_dfu_path(path); !st) co_return st;
    auto lookup = get_device(slave_id);
    SharedDevice dev = co_await std::move(lookup);
    auto entry_guard = co_await dev->lock.lock();
    DfuStatus& status = dev->device.dfu_status;
    if (auto st = check_dfu_available(dev->device); !st) co_return st;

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

    auto run = run_accepted_start(status, slave_id, std::move(state_cb), std::move(progress_cb),
                                  cmd_dfu_started(ctx, slave_id, status, std::move(*image)));
    Status outcome = co_await std::move(run);
    co_return outcome;
}

asio::awaitable<Status> run_accepted_start(DfuStatus& status, uint8_t slave_id, DfuStateFn state_cb,
                                           DfuProgressFn progress_cb, asio::awaitable<Status> rest) {
    WV_INFO(kTarget, "start_dfu for slave[{}]", slave_id);
    status.set_state_callback(std::move(state_cb));
    status.set_progress_callback(std::move(progress_cb));
    auto starting = trigger_dfu_state(status, DfuState::Starting);
    co_await std::move(starting);
    Status outcome = co_await std::move(rest);
    if (!outcome) {
        auto aborted = trigger_dfu_state(status, DfuState::Aborted);
        co_await std::move(aborted);
    }
    co_return outcome;
}

namespace {
// What follows Starting: update mode, then the transfer on the configured link.
asio::awaitable<Status> cmd_dfu_started(ModbusCtx& ctx, uint8_t slave_id, DfuStatus& status,
                                        std::vector<uint8_t> image) {
    const bool is_canfd = global_config().protocol_type == ZeltoProtocolType::CanFd;
    WV_INFO(kTarget, "enter OTA mode for slave[{}], is_canfd: {}", slave_id, is_canfd);
    auto enter = ctx.write_single_register(slave_id, kEnterOtaRegister, 1);
    auto entered = co_await std::move(enter);
    if (!entered) co_return entered;

    auto query = pz::build_dfu_query(slave_id, is_canfd);
    if (is_canfd) {
        auto run = cmd_dfu_canfd(ctx, slave_id, status, std::move(image), std::move(query));
        auto outcome = co_await std::move(run);
        co_return outcome;
    }

    WV_DEBUG(kTarget, "close modbus serial port");
    if (auto st = ctx.close(); !st) co_return st;
    WV_DEBUG(kTarget, "try open serial port: {}", ctx.port_name);
    auto stream = wv::serial::open_serial_stream(ctx.port_name, kCmdDfuBaud);
    if (!stream) co_return std::unexpected(stream.error());
    auto [reader, writer] = std::move(*stream);

    auto c = std::make_shared<CmdSerialContext>();
    c->slave_id = slave_id;
    c->image_crc = wv::utils::crc32_words(image);
    c->image = std::move(image);
    c->status = status;
    c->writer = writer;
    DfuReadHandler handler = [c](std::vector<uint8_t> bytes) { return cmd_read_handler(c, std::move(bytes)); };
    auto home = reader->stream.get_executor();
    wv::runtime::spawn(dfu_serial_reader_task(reader, std::move(handler)), home);

    auto send = dfu_serial_write(writer, std::move(query));
    co_await std::move(send);
    co_return Status{};
}
}  // namespace

asio::awaitable<Status> start_dfu(ModbusCtx& ctx, uint8_t slave_id, std::string path, uint64_t wait_secs,
                                  DfuStateFn state_cb, DfuProgressFn progress_cb) {
    if (global_config().fw_type == ZeltoFirmwareType::V2Basic) {
        auto run = start_cmd_dfu(ctx, slave_id, std::move(path), std::move(state_cb), std::move(progress_cb));
        auto st = co_await std::move(run);
        co_return st;
    }
    auto run = start_ota_dfu(ctx, slave_id, std::move(path), wait_secs, std::move(state_cb), std::move(progress_cb));
    auto st = co_await std::move(run);
    co_return st;
}

}  // namespace wv::zelto::device_ota

// The update's bookkeeping: the device table, the busy rule, the firmware file, one accepted
// update (DfuRun), and the choice of protocol. The protocols are device_ota_cmd.cpp (V2) and
// device_ota_msg.cpp (V1); their port is device_ota_port.cpp, their reports device_ota_reports.cpp.
#include "zelto/device_ota.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "modbus/port_registry.hpp"
#include "runtime/fork.hpp"
#include "runtime/out_of_memory.hpp"
#include "utils/log.hpp"
#include "zelto/config.hpp"

namespace wv::zelto::device_ota {
namespace {
using wv::modbus::ModbusCtx;

// The system's error of a failed file operation: its text, and its detailed form for the log.
const char* io_kind(int err) {
    // Gives the kind name used only in the debug form; EACCES and EPERM share "PermissionDenied".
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
// The form is "<strerror text> (os error <errno>)", the text returned to callers.
std::string io_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
std::string io_debug(int err) {
    // The doubled braces print literal braces through fmt.
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", err, io_kind(err), std::strerror(err));
}

// `lock` guards only the map, meaning lookup and insert; each entry has its own lock for deciding
// a start.
struct DeviceTable {
    wv::runtime::AsyncMutex lock;
    std::map<uint8_t, SharedDevice> devices;
};
// Process-wide, never destroyed. A child of fork() has a table of its own: the parent's updates
// do not run there, and the parent's table may be locked for good.
DeviceTable& device_table() {
    static wv::runtime::PerProcess<DeviceTable> t;
    return t.get();
}

}  // namespace

// Worked example: 64 bytes out and 8 bytes in at 460800 give 720 bits, 1562 µs of line time, 3124
// µs doubled, 4 ms after rounding up, and 304 ms in all. A rate of 0 leaves only kReplyMargin.
std::chrono::milliseconds reply_wait(size_t out, size_t in, uint32_t bits_per_second) {
    const uint64_t bits = static_cast<uint64_t>(out + in) * 10;
    const uint64_t line_us = bits_per_second ? bits * 1'000'000 / bits_per_second : 0;
    const auto line = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(2 * line_us));
    return line + kReplyMargin;
}

// ---- device table and notifications ----------------------------------------------------------

void DfuStatus::set_state_callback(DfuStateFn f) {
    state_callback = std::make_shared<CallbackHolder<DfuStateFn>>(std::move(f));
}

void DfuStatus::set_progress_callback(DfuProgressFn f) {
    progress_callback = std::make_shared<CallbackHolder<DfuProgressFn>>(std::move(f));
}

asio::awaitable<SharedDevice> get_device(uint8_t slave_id) {
    auto& table = device_table();
    // The guard is destroyed when the coroutine returns, so the table lock is held only for this
    // lookup.
    auto guard = co_await table.lock.lock();
    // `operator[]` inserts an empty pointer for a new id, which is then filled once; later calls
    // return the same entry.
    auto& slot = table.devices[slave_id];
    if (!slot) {
        slot = std::make_shared<DeviceEntry>();
        slot->device.slave_id = slave_id;
    }
    co_return slot;
}

void trigger_dfu_state(DfuStatus& status, DfuState state) {
    // `exchange` stores the new state even when there are no reports; only an unchanged state goes
    // unreported.
    if (status.state.exchange(state) == state) return;
    if (status.reports) status.reports->state(state);
}

void trigger_dfu_progress(const DfuStatus& status, float progress) {
    if (status.reports) status.reports->progress(progress);
}

Status check_dfu_available(const ZeltoDevice& device) {
    const DfuState s = device.dfu_status.state;
    if (s == DfuState::Idle || is_final(s)) return {};
    WV_WARN(kTarget, "start_dfu, while dfu is not available for slave[{}], state: {}", device.slave_id, s);
    return op_error("dfu is not available");
}

Status check_dfu_path(const std::string& path) {
    if (path.empty()) return op_error("file path is empty");
    struct stat st {};
    // Any stat failure, including a permission failure, is reported as "file not exists".
    if (::stat(path.c_str(), &st) != 0) return op_error("file not exists");
    return {};
}

asio::awaitable<Result<std::pair<SharedDevice, wv::runtime::AsyncMutex::Guard>>> claim_device(uint8_t slave_id,
                                                                                            std::string path) {
    // The path is checked before any lock is taken.
    if (auto st = check_dfu_path(path); !st) co_return std::unexpected(st.error());
    auto lookup = get_device(slave_id);
    // `get_device` has released the table lock by now, so the table lock and the entry lock are
    // never held together.
    SharedDevice dev = co_await std::move(lookup);
    auto guard = co_await dev->lock.lock();
    // The busy rule runs under the entry lock, so two starts for the same slave cannot both pass
    // it. The guard goes back to the caller still held.
    if (auto st = check_dfu_available(dev->device); !st) co_return std::unexpected(st.error());
    co_return std::make_pair(std::move(dev), std::move(guard));
}

Status check_wait_secs(uint64_t wait_secs) {
    if (wait_secs > kMaxWaitSecs) return op_error(fmt::format("wait_secs must be at most {}, got {}", kMaxWaitSecs, wait_secs));
    return {};
}

// ---- the firmware file -----------------------------------------------------------------------

OtaFile::OtaFile(OtaFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
// The own descriptor is closed before taking the other's, and self-move is guarded; the source is
// left at -1 so its destructor closes nothing.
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

// `pread` reads at absolute offsets without moving the file position. EINTR is retried, and a read
// returning 0 means the file ends before offset + len. A `len` of 0 returns an empty vector
// without reading.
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
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // errno is saved before logging, which may overwrite it.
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
    // FIFOs, directories and devices are refused here; the nonblocking open only kept a FIFO from
    // hanging.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        std::string text = fmt::format("firmware file is not a regular file: {}", path);
        WV_ERROR(kTarget, "Error opening ota file: {}", text);
        return op_error(std::move(text));
    }
    // The size is taken once at open, and the size checks rely on it.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    WV_INFO(kTarget, "load_dfu_file, file_size: {}", size);
    return OtaFile(fd, size);
}

Result<OtaFile> load_dfu_file(const std::string& path, uint64_t min_size) {
    auto file = open_ota_file(path);
    // An open failure passes through unchanged. For example, with kCmdMinFileSize a 60-byte file
    // gets "File size too small".
    if (file && file->size() < min_size) {
        WV_ERROR(kTarget, "Error reading ota file, file_size: {}", file->size());
        return op_error("File size too small");
    }
    return file;
}

// ---- one accepted update -----------------------------------------------------------------------

DfuRun::~DfuRun() {
    // A run that already ended Completed or Aborted does nothing on destruction.
    if (ended_) return;
    // The start was cancelled (or its task dropped) before the update ended. The line is left out
    // when there is no memory for it; the end is reported all the same.
    if (update_mode_)
        wv::runtime::unless_allocation_fails(
            [this] { WV_WARN(kTarget, "slave[{}] waits in update mode until an update completes", slave_id_); }, [] {});
    set_state(DfuState::Aborted);
}

void DfuRun::set_state(DfuState s) {
    if (ended_) return;
    // `on_end_` is cleared before it is called, so it runs at most once, and before the final
    // state is reported.
    if (is_final(s) && on_end_) std::exchange(on_end_, nullptr)();
    trigger_dfu_state(status(), s);
    // Set after the report, so every later `set_state` and `progress` call is ignored.
    if (is_final(s)) ended_ = true;
}

void DfuRun::progress(float p) {
    if (!ended_) trigger_dfu_progress(status(), p);
}

void DfuRun::complete() { set_state(DfuState::Completed); }

Status DfuRun::abort(std::string reason, Error::Code code) {
    WV_ERROR(kTarget, "{}", reason);
    return aborted(std::move(reason), code);
}

Status DfuRun::aborted(std::string reason, Error::Code code) {
    // The update is already ended before the error value is built, so a failing allocation there
    // cannot leave it running.
    set_state(DfuState::Aborted);
    return op_error(std::move(reason), code);
}

void DfuRun::end_out_of_memory() noexcept {
    if (ended_) return;
    // `said` is false when the Error line could not be made; the reports object is then told, so
    // its consumer logs it before reporting the end.
    const bool said = wv::runtime::unless_allocation_fails(
        [] {
            WV_ERROR(kTarget, "{}", kOutOfMemory);
            return true;
        },
        [] { return false; });
    if (!said)
        if (auto& reports = status().reports) reports->out_of_memory_unsaid();
    set_state(DfuState::Aborted);
}

void DfuRun::end_failed(const std::exception& e) noexcept {
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    // A system_error carrying not_enough_memory is handled as a failed allocation.
    if (se != nullptr && se->code() == std::errc::not_enough_memory) return end_out_of_memory();
    const bool said = wv::runtime::unless_allocation_fails(
        [&] {
            (void)abort(e.what());
            return true;
        },
        [] { return false; });
    // If even the abort text could not be built, the update falls back to the out-of-memory end.
    if (!said) end_out_of_memory();
}

std::shared_ptr<DfuRun> accept_start(SharedDevice dev, uint8_t slave_id, DfuStateFn state_cb,
                                     DfuProgressFn progress_cb) {
    WV_INFO(kTarget, "start_dfu for slave[{}]", slave_id);
    DfuStatus& status = dev->device.dfu_status;
    status.set_state_callback(std::move(state_cb));
    status.set_progress_callback(std::move(progress_cb));
    // The offset bookkeeping of a previous update is cleared.
    status.last_offset = kNoOffset;
    // Each update gets a fresh reports object bound to the holders just installed; an older
    // update's reports keep their own holders.
    status.reports = std::make_shared<DfuReports>(status.state_callback, status.progress_callback);
    auto run = std::make_shared<DfuRun>(std::move(dev), slave_id);
    // From Completed or Aborted the state changes to Starting, so it is always reported.
    run->set_state(DfuState::Starting);
    return run;
}

asio::awaitable<Status> start_dfu(ModbusCtx& ctx, uint8_t slave_id, std::string path, uint64_t wait_secs,
                                  DfuStateFn state_cb, DfuProgressFn progress_cb) {
    // The port of this client is held by another update (the client's link was closed for it).
    if (auto busy = wv::modbus::port_in_update(ctx)) co_return std::unexpected(std::move(*busy));
    // The check runs for both protocols, although only the V1 road receives wait_secs.
    if (auto st = check_wait_secs(wait_secs); !st) co_return st;
    // This read fixes the configuration if nothing has yet. V2Basic takes the command protocol,
    // and every other firmware type takes the message protocol.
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

#pragma once
// The hand's firmware update. One record per slave id for the whole process (DEVICE_TABLE), the
// update's state and notifications, the busy rule, and the two update protocols: the command
// protocol of V2 hands (serial port at 460800 baud, or CAN FD through the host's callables) and
// the message protocol of V1 hands (framed protobuf at 115200 baud).
//
// The update is driven by the hand's replies alone: no time limit, no retry. The serial roads
// return once the first command is sent and go on in background tasks; the CAN FD road returns
// when the update has ended.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "runtime/async_mutex.hpp"
#include "serial/serialport.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"

namespace wv::zelto::device_ota {

inline constexpr const char* kTarget = "wv_zelto_sdk::zelto::device_ota";
inline constexpr uint32_t kNoOffset = 0xFFFFFFFF;
inline constexpr uint32_t kCmdDfuBaud = 460800;
inline constexpr uint32_t kOtaDfuBaud = 115200;
inline constexpr size_t kCmdChunk = 60;
inline constexpr size_t kCmdMinFileSize = 61;
inline constexpr uint16_t kEnterOtaRegister = 900;

// Notification targets. They are called while their holder's lock is held and must return
// promptly (the Python face's callables only log and start a task).
using DfuStateFn = std::function<void(DfuState)>;
using DfuProgressFn = std::function<void(float)>;

template <class F>
struct CallbackHolder {
    explicit CallbackHolder(F f) : fn(std::move(f)) {}
    wv::runtime::AsyncMutex lock;
    F fn;
};
using StateCallback = std::shared_ptr<CallbackHolder<DfuStateFn>>;
using ProgressCallback = std::shared_ptr<CallbackHolder<DfuProgressFn>>;

// The update bookkeeping of one slave. A copy shares the two holders and copies the rest; the
// serial flows work on such a copy, so the table entry stays Starting after a serial update.
struct DfuStatus {
    StateCallback state_callback;
    ProgressCallback progress_callback;
    uint32_t last_offset = kNoOffset;
    DfuState state = DfuState::Idle;

    // Each installs a new holder, releasing the one it replaces (a task that still holds the old
    // holder keeps calling the old callable).
    void set_state_callback(DfuStateFn f);
    void set_progress_callback(DfuProgressFn f);
};

struct ZeltoDevice {
    DfuStatus dfu_status;
    uint8_t slave_id = 0;
};

// One table entry: the device behind its own lock.
struct DeviceEntry {
    wv::runtime::AsyncMutex lock;
    ZeltoDevice device;
};
using SharedDevice = std::shared_ptr<DeviceEntry>;

// The slave's entry, created Idle on first use and kept for the life of the process.
asio::awaitable<SharedDevice> get_device(uint8_t slave_id);

// A different state is stored and, when a state callable is installed, reported to it; the same
// state again does nothing.
asio::awaitable<void> trigger_dfu_state(DfuStatus& status, DfuState state);
// Reports the fraction to the progress callable, if any; the status is not changed.
asio::awaitable<void> trigger_dfu_progress(const DfuStatus& status, float progress);

// The busy rule: a slave whose state is neither Idle nor Aborted takes no new update
// (Warn line, "dfu is not available").
Status check_dfu_available(const ZeltoDevice& device);

// An accepted start: installs the two callables, reports Starting, then runs `rest`. When `rest`
// fails the slave goes to Aborted (reported), so that a new start is taken instead of the slave
// staying busy for the life of the process.
asio::awaitable<Status> run_accepted_start(DfuStatus& status, uint8_t slave_id, DfuStateFn state_cb,
                                           DfuProgressFn progress_cb, asio::awaitable<Status> rest);

// The command protocol (firmware V2Basic). `ctx` is locked by the caller.
asio::awaitable<Status> start_cmd_dfu(wv::modbus::ModbusCtx& ctx, uint8_t slave_id, std::string path,
                                      DfuStateFn state_cb, DfuProgressFn progress_cb);
// The message protocol (V1 firmware types).
asio::awaitable<Status> start_ota_dfu(wv::modbus::ModbusCtx& ctx, uint8_t slave_id, std::string path,
                                      uint64_t wait_secs, DfuStateFn state_cb, DfuProgressFn progress_cb);
// Picks the protocol by the configured firmware type.
asio::awaitable<Status> start_dfu(wv::modbus::ModbusCtx& ctx, uint8_t slave_id, std::string path,
                                  uint64_t wait_secs, DfuStateFn state_cb, DfuProgressFn progress_cb);

// ---- serial link of the update --------------------------------------------------------------

// Sends all bytes under the writer's lock; a failure is logged only.
asio::awaitable<void> dfu_serial_write(wv::serial::SharedSerialWriter writer, std::vector<uint8_t> bytes);

// What the reader hands each read to; it runs in the reader, one read at a time, in order.
using DfuReadHandler = std::function<asio::awaitable<void>(std::vector<uint8_t>)>;
// Reads until end of stream or a read error (holding the reader's lock throughout) and hands
// every read of one byte or more to `handler`.
asio::awaitable<void> dfu_serial_reader_task(wv::serial::SharedSerialReader reader, DfuReadHandler handler);

// ---- helpers shared by both protocols --------------------------------------------------------

// A file opened for the update: its descriptor (closed with the object) and length.
class OtaFile {
public:
    OtaFile() = default;
    explicit OtaFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    OtaFile(OtaFile&& o) noexcept;
    OtaFile& operator=(OtaFile&& o) noexcept;
    OtaFile(const OtaFile&) = delete;
    OtaFile& operator=(const OtaFile&) = delete;
    ~OtaFile();
    uint64_t size() const { return size_; }
    // Exactly `len` bytes from `offset`, or the error of a read that fails or ends early.
    Result<std::vector<uint8_t>> read_at(uint64_t offset, size_t len) const;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Opens the file read-only and logs its size. An open failure is logged as
// "Error opening ota file: {:?}" and returned with the system's text.
Result<OtaFile> open_ota_file(const std::string& path);

// "file path is empty" / "file not exists" checks of both protocols.
Status check_dfu_path(const std::string& path);

}  // namespace wv::zelto::device_ota

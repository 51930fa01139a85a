#pragma once
// The hand's firmware update. One record per slave id for the whole process (DEVICE_TABLE), the
// update's state and reports, the busy rule, and the two update protocols: the command protocol
// of V2 hands (serial port at 460800 baud, or CAN FD through the host's callables) and the
// message protocol of V1 hands (framed protobuf at 115200 baud).
//
// Every accepted update ends Completed or Aborted in bounded time: each reply is waited for a
// named time, only the query and a data chunk at the same offset are sent again, and a wait that
// runs out ends the update. The serial roads return once the first command is sent and go on in
// a background task that owns the update's port and closes it at the end; the CAN FD road
// returns when the update has ended.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/out_of_memory.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"

namespace wv::zelto::device_ota {

using namespace std::chrono_literals;

inline constexpr const char* kTarget = "wv_zelto_sdk::zelto::device_ota";
inline constexpr uint32_t kNoOffset = 0xFFFFFFFF;
inline constexpr uint32_t kCmdDfuBaud = 460800;
inline constexpr uint32_t kOtaDfuBaud = 115200;
inline constexpr size_t kCmdChunk = 60;
inline constexpr size_t kCmdMinFileSize = 61;
inline constexpr uint16_t kEnterOtaRegister = 900;

// How long the update waits. A reply comes within twice the line time of command and reply
// plus kReplyMargin; StartUpgrade and TransferDone make the hand erase or verify its flash; the
// V1 hand checks the whole image before its completion report.
inline constexpr auto kReplyMargin = 300ms;
inline constexpr auto kFlashWait = 5s;
inline constexpr auto kOtaCompletionWait = 10s;
// The query, and a data chunk at the same offset, are sent again at most this often in a row.
inline constexpr int kMaxResends = 2;
// The V1 hand may name an offset with ERR_FW_DATA_OFFSET at most this often in a row.
inline constexpr int kMaxOffsetCorrections = 2;
// The longest pause after asking a V1 hand for update mode.
inline constexpr uint64_t kMaxWaitSecs = 3600;
// How often the CAN FD road asks the host's receive callable while it waits for a reply.
inline constexpr auto kCanFdPollInterval = 1ms;

inline bool is_final(DfuState s) { return s == DfuState::Completed || s == DfuState::Aborted; }

// Twice the line time of `out` command bytes and `in` reply bytes at `bits_per_second` (ten
// bits per byte on a serial line), plus kReplyMargin.
std::chrono::milliseconds reply_wait(size_t out, size_t in, uint32_t bits_per_second);

// Notification targets. They run on the blocking pool, one call at a time per update, in the
// order the reports were made; they may take as long as they like (the update does not wait).
using DfuStateFn = std::function<void(DfuState)>;
using DfuProgressFn = std::function<void(float)>;

template <class F>
struct CallbackHolder {
    explicit CallbackHolder(F f) : fn(std::move(f)) {}
    wv::runtime::AsyncMutex lock;  // calls through one holder never overlap, across updates too
    F fn;
};
using StateCallback = std::shared_ptr<CallbackHolder<DfuStateFn>>;
using ProgressCallback = std::shared_ptr<CallbackHolder<DfuProgressFn>>;

// The reports of one update, in the order they were made, drained by one consumer task: a slow
// callable delays the later reports of both kinds, never the update. Progress that would go
// backwards is not reported, and nothing is reported after Completed or Aborted.
class DfuReports : public std::enable_shared_from_this<DfuReports> {
public:
    DfuReports(StateCallback s, ProgressCallback p) : state_cb_(std::move(s)), progress_cb_(std::move(p)) {}
    // A report of Completed or Aborted needs no memory, and is never lost: it is kept out of the
    // queue, and a consumer that cannot be started for it now starts once memory returns.
    void state(DfuState s);
    void progress(float p);
    // The update ended for want of memory and could not say so: the consumer logs kOutOfMemory at
    // Error before it reports the end.
    void out_of_memory_unsaid() noexcept;
    // True once every report made so far has been handed to its callable (tests).
    bool idle();

private:
    using Item = std::variant<DfuState, float>;
    void push(Item item);
    void end(DfuState s) noexcept;
    // Starts the consumer; without memory for it, from the blocking pool once memory returns.
    void start_consumer() noexcept;
    static asio::awaitable<void> drain(std::shared_ptr<DfuReports> self);
    StateCallback state_cb_;
    ProgressCallback progress_cb_;
    std::mutex m_;
    std::deque<Item> queue_;
    std::optional<DfuState> final_;  // Completed or Aborted, reported after the queue
    bool unsaid_ = false;            // out_of_memory_unsaid() was called
    bool draining_ = false;
    bool ended_ = false;
    int failures_ = 0;  // the consumer's failed allocations in a row
    float last_progress_ = -1.0f;
    wv::runtime::PostRoom restart_;  // the consumer's start from the blocking pool
};

// The update bookkeeping of one slave, changed only through the table entry itself.
struct DfuStatus {
    StateCallback state_callback;
    ProgressCallback progress_callback;
    uint32_t last_offset = kNoOffset;
    std::atomic<DfuState> state{DfuState::Idle};
    std::shared_ptr<DfuReports> reports;  // of the current update; none before the first

    // Each installs a new holder, releasing the one it replaces (an update under way keeps the
    // holders it started with).
    void set_state_callback(DfuStateFn f);
    void set_progress_callback(DfuProgressFn f);
};

struct ZeltoDevice {
    DfuStatus dfu_status;
    uint8_t slave_id = 0;
};

// One table entry: the device behind its own lock (held while a start is decided).
struct DeviceEntry {
    wv::runtime::AsyncMutex lock;
    ZeltoDevice device;
};
using SharedDevice = std::shared_ptr<DeviceEntry>;

// The slave's entry, created Idle on first use and kept for the life of the process.
asio::awaitable<SharedDevice> get_device(uint8_t slave_id);

// A different state is stored and, when the status has reports, reported; the same state again
// does nothing.
void trigger_dfu_state(DfuStatus& status, DfuState state);
// Reports the fraction, if the status has reports; the state is not changed.
void trigger_dfu_progress(const DfuStatus& status, float progress);

// The busy rule: a slave whose state is Starting, Started or Transfer takes no new update
// (Warn line, "dfu is not available"); Idle, Completed and Aborted take one.
Status check_dfu_available(const ZeltoDevice& device);

// Picks the protocol by the configured firmware type. `ctx` is locked by the caller.
asio::awaitable<Status> start_dfu(wv::modbus::ModbusCtx& ctx, uint8_t slave_id, std::string path,
                                  uint64_t wait_secs, DfuStateFn state_cb, DfuProgressFn progress_cb);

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

// Opens the file read-only without blocking (a FIFO would wait for a writer), then refuses
// anything but a regular file ("firmware file is not a regular file: {path}"), and logs its
// size. An open failure is logged as "Error opening ota file: {:?}" and returned with the
// system's text.
Result<OtaFile> open_ota_file(const std::string& path);
// open_ota_file, then the size check of both protocols: a file of fewer than `min_size` bytes is
// logged as "Error reading ota file, file_size: {}" and refused with "File size too small".
Result<OtaFile> load_dfu_file(const std::string& path, uint64_t min_size);

// "file path is empty" / "file not exists" checks of both protocols.
Status check_dfu_path(const std::string& path);

// The slave's entry, its lock held, once the file exists ("file path is empty", "file not
// exists") and the busy rule lets a new update start.
asio::awaitable<Result<std::pair<SharedDevice, wv::runtime::AsyncMutex::Guard>>> claim_device(uint8_t slave_id,
                                                                                            std::string path);

// "wait_secs must be at most 3600, got {n}" above kMaxWaitSecs.
Status check_wait_secs(uint64_t wait_secs);

// ---- one accepted update -----------------------------------------------------------------------

// What every accepted update shares: the table entry it moves, the slave, and whether it has
// ended. A run that is dropped before it ended (the start was cancelled) ends Aborted.
class DfuRun {
public:
    DfuRun(SharedDevice dev, uint8_t slave_id) : dev_(std::move(dev)), slave_id_(slave_id) {}
    ~DfuRun();  // never throws: it may run where memory has run out
    DfuRun(const DfuRun&) = delete;
    DfuRun& operator=(const DfuRun&) = delete;

    uint8_t slave_id() const { return slave_id_; }
    bool ended() const { return ended_; }
    DfuState state() const { return dev_->device.dfu_status.state; }
    // Completed and Aborted never throw (the report of the end needs no memory).
    void set_state(DfuState s);
    void progress(float p);
    // Ends the update Completed.
    void complete();
    // Logs `reason` at Error and ends the update Aborted; returns the reason as the error, with
    // the code of the failure that ended it (a failed allocation stays one).
    Status abort(std::string reason, Error::Code code = Error::Code::Other);
    // Ends the update Aborted without a further line (the reason was logged already).
    Status aborted(std::string reason, Error::Code code = Error::Code::Other);
    // Ends the update Aborted because an allocation failed, saying so at Error (once memory
    // returns, when the line cannot be made now). Allocates nothing it needs.
    void end_out_of_memory() noexcept;
    // Ends the update Aborted for the exception that ended its task (one nobody awaits), with its
    // text; a wait that could not be set up for want of memory as end_out_of_memory().
    void end_failed(const std::exception& e) noexcept;
    // Register 900 was written: the hand waits in update mode.
    void mark_update_mode() { update_mode_ = true; }
    DfuStatus& status() { return dev_->device.dfu_status; }
    // What the update gives back as it ends, before Completed or Aborted is reported (its port).
    void on_end(std::function<void()> f) { on_end_ = std::move(f); }

private:
    std::function<void()> on_end_;
    SharedDevice dev_;
    uint8_t slave_id_;
    bool ended_ = false;
    bool update_mode_ = false;
};

// Why an update whose start had resolved ended Aborted when an allocation failed.
inline constexpr const char* kOutOfMemory = "the firmware update ran out of memory";

inline constexpr const char* kOtaNeedsSerialPort =
    "the V1 firmware update runs over a serial port; open the hand with modbus_open";

// The command protocol (firmware V2Basic).
asio::awaitable<Status> start_cmd_dfu(wv::modbus::ModbusCtx& ctx, uint8_t slave_id, std::string path,
                                      DfuStateFn state_cb, DfuProgressFn progress_cb);
// The message protocol (V1 firmware types). It runs over the hand's serial port only: on a CAN FD
// client it fails with kOtaNeedsSerialPort after Starting (the file checked, the firmware type
// gated) and before anything is sent, ending the update Aborted.
asio::awaitable<Status> start_ota_dfu(wv::modbus::ModbusCtx& ctx, uint8_t slave_id, std::string path,
                                      uint64_t wait_secs, DfuStateFn state_cb, DfuProgressFn progress_cb);

// Installs the callables and a new report queue on the entry and reports Starting; the caller
// holds the entry's lock and has applied the busy rule. The run returned ends Aborted when it is
// dropped before it ended.
std::shared_ptr<DfuRun> accept_start(SharedDevice dev, uint8_t slave_id, DfuStateFn state_cb,
                                     DfuProgressFn progress_cb);

}  // namespace wv::zelto::device_ota

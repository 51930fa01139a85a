/*
 * Reads, checks and writes the hand's action sequences over Modbus. Reads and transfers frame
 * their traffic with set_action_cmd: a start command, then the row count, then one exchange per
 * row at the data register, then a finish command. Any failing step returns its error at once, and
 * the finish is then skipped. The layout of each row is chosen by firmware: V2Basic rows take the
 * 27-word layout, and all other firmware takes the 20-word one.
 */
#include "zelto/api/action_sequence.hpp"

#include <fmt/format.h>

#include "utils/enum_table.hpp"
#include "zelto/config.hpp"

namespace wv::zelto::api {
namespace {

// Same numbers on both register maps.
constexpr uint16_t kActionCmd = reg(RegisterAddressV1::ActionCmd);
constexpr uint16_t kActionNum = reg(RegisterAddressV1::ActionNum);
constexpr uint16_t kActionData = reg(RegisterAddressV1::ActionData);
static_assert(kActionCmd == reg(RegisterAddressV2::ActionCmd));
static_assert(kActionNum == reg(RegisterAddressV2::ActionNum));
static_assert(kActionData == reg(RegisterAddressV2::ActionData));

// V2Basic: index, duration, mode, then six words each of positions, durations, speeds and
// currents, 3 + 24 = 27. Other firmware: index, duration, then positions, speeds and currents, 2 +
// 18 = 20.
constexpr size_t kV2RowLength = 27;
constexpr size_t kV1RowLength = 20;
constexpr size_t kMotors = 6;

// Copies six consecutive words starting at `first`. The caller must make sure first + 6 fits the
// row, which decode_action_row checks first.
std::vector<uint16_t> words(std::span<const uint16_t> row, size_t first) {
    return {row.begin() + static_cast<std::ptrdiff_t>(first),
            row.begin() + static_cast<std::ptrdiff_t>(first + kMotors)};
}

// Reads each word as two's complement, so 0xFFFF becomes -1.
std::vector<int16_t> signed_words(std::span<const uint16_t> row, size_t first) {
    std::vector<int16_t> out;
    out.reserve(kMotors);
    for (size_t i = 0; i < kMotors; ++i) out.push_back(static_cast<int16_t>(row[first + i]));
    return out;
}

}  // namespace

asio::awaitable<Result<ActionSequence>> action_read_body(ModbusCtx& bus, uint8_t slave, ActionSequenceId id) {
    auto started = co_await set_action_cmd(bus, slave, ActionCmd::ReadStart, id);
    if (!started) co_return std::unexpected(started.error());
    auto count = co_await bus.read_holding_register(slave, kActionNum);
    if (!count) co_return std::unexpected(count.error());
    const auto fw = global_config().fw_type;
    // The row length comes from the configured firmware, not from anything the hand reports.
    const auto len = static_cast<uint16_t>(action_row_length(fw));
    const unsigned rows = *count & 0xFFu;  // the hand reports the count in the low byte
    ActionSequence seq{id, {}};
    seq.data.reserve(rows);
    for (unsigned i = 0; i < rows; ++i) {
        // Each read of the same register returns the next row.
        auto row = co_await bus.read_holding_registers(slave, kActionData, len);
        if (!row) co_return std::unexpected(row.error());
        auto item = decode_action_row(*row, fw);
        if (!item) co_return std::unexpected(item.error());
        seq.data.push_back(std::move(*item));
    }
    auto finished = co_await set_action_cmd(bus, slave, ActionCmd::ReadFinish, id);
    if (!finished) co_return std::unexpected(finished.error());
    co_return seq;
}

asio::awaitable<Status> action_transfer_body(ModbusCtx& bus, uint8_t slave, ActionSequenceId id,
                                             std::vector<std::vector<uint16_t>> rows) {
    // All rows are checked before any write, so a bad list leaves the hand's stored sequence
    // untouched.
    if (auto s = check_action_rows(rows, global_config().fw_type); !s) co_return s;
    WV_INFO(kApiTarget, "transfer_action_sequence: {}", id);
    auto started = co_await set_action_cmd(bus, slave, ActionCmd::SetStart, id);
    if (!started) co_return started;
    WV_INFO(kApiTarget, "transfer_action_sequence len: {}, {}", rows.size(), id);
    // Taken modulo 65536; check_action_rows keeps it far below that.
    auto counted = co_await bus.write_single_register(slave, kActionNum, static_cast<uint16_t>(rows.size()));
    if (!counted) co_return counted;
    for (auto& row : rows) {
        // Every row goes to the same register: the hand appends it to the sequence being written.
        auto write = bus.write_multiple_registers(slave, kActionData, std::move(row));
        auto written = co_await std::move(write);
        if (!written) co_return written;
    }
    // The finish command's status becomes the transfer's result.
    co_return co_await set_action_cmd(bus, slave, ActionCmd::SetFinish, id);
}

size_t action_row_length(ZeltoFirmwareType fw) {
    return fw == ZeltoFirmwareType::V2Basic ? kV2RowLength : kV1RowLength;
}

uint16_t action_cmd_word(ActionCmd cmd, ActionSequenceId id) {
    // With command value 2 and slot 3, the word is 2 << 8 | 3 = 0x0203 = 515.
    return static_cast<uint16_t>(enum_value(cmd) << 8 | enum_value(id));
}

Result<ActionSequenceItem> decode_action_row(std::span<const uint16_t> row, ZeltoFirmwareType fw) {
    const size_t len = action_row_length(fw);
    // Longer replies are accepted, and words past the row length are ignored.
    if (row.size() < len) return op_error(fmt::format("get_action_sequence: invalid row length, {}", row.size()));
    ActionSequenceItem item;
    // Only the low byte of word 0 is kept as the index.
    item.index = static_cast<uint8_t>(row[0] & 0xFF);
    item.duration = row[1];
    if (len == kV2RowLength) {
        item.mode = static_cast<uint8_t>(row[2] & 0xFF);
        item.positions = words(row, 3);
        item.durations = words(row, 9);
        item.speeds = signed_words(row, 15);
        item.currents = signed_words(row, 21);
    } else {
        // These rows carry no mode or per-motor durations. Zeros are filled in so every item still
        // holds six durations.
        item.mode = 0;
        item.positions = words(row, 2);
        item.durations.assign(kMotors, 0);
        item.speeds = signed_words(row, 8);
        item.currents = signed_words(row, 14);
    }
    return item;
}

Status check_action_rows(std::span<const std::vector<uint16_t>> rows, ZeltoFirmwareType fw) {
    const size_t len = action_row_length(fw);
    for (const auto& r : rows) {
        // Exact length is required here, unlike decode_action_row, which accepts longer rows.
        if (r.size() != len) {
            auto text = fmt::format("Each sequence must have exactly {} elements", len);
            WV_ERROR(kApiTarget, "{}", text);
            return op_error(std::move(text));
        }
    }
    // Lengths are checked before the count, so a list that is both too long and malformed reports
    // the length error.
    if (rows.size() > kMaxActionRows) {
        auto text = fmt::format("An action sequence holds at most {} rows, got {}", kMaxActionRows, rows.size());
        WV_ERROR(kApiTarget, "{}", text);
        return op_error(std::move(text));
    }
    return {};
}

// Logged at Debug before the write, whether or not the write then succeeds.
asio::awaitable<Status> set_action_cmd(ModbusCtx& bus, uint8_t slave_id, ActionCmd cmd, ActionSequenceId action_id) {
    WV_DEBUG(kApiTarget, "Slave[{}], set_action_cmd: {}, {}", slave_id, cmd, action_id);
    co_return co_await bus.write_single_register(slave_id, kActionCmd, action_cmd_word(cmd, action_id));
}

}  // namespace wv::zelto::api

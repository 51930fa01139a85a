#pragma once
// Action sequences: the hand's stored gestures, read back, transferred and played through three
// registers (command word 1098, row count 1099, one row per exchange at 1100).
#include <cstdint>
#include <span>
#include <vector>

#include "zelto/api/frame.hpp"
#include "zelto/records.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {

// The row count travels in one register but the hand reports it back in its low byte only, so a
// longer sequence could never be read back whole.
inline constexpr size_t kMaxActionRows = 255;

// Words per row: 27 on V2Basic (with mode and per-motor durations), 20 on every other firmware.
size_t action_row_length(ZeltoFirmwareType fw);

// Command word: command in the high byte, slot in the low byte.
uint16_t action_cmd_word(ActionCmd cmd, ActionSequenceId id);

// One row as the hand stores it. `row` must hold at least the row length for `fw`; a shorter
// reply is an op error "get_action_sequence: invalid row length, {}" (words received).
Result<ActionSequenceItem> decode_action_row(std::span<const uint16_t> row, ZeltoFirmwareType fw);

// The rows' length and count, checked before anything is written: every row must hold exactly
// the row length ("Each sequence must have exactly {} elements", also logged at Error), and there
// may be at most kMaxActionRows rows.
Status check_action_rows(std::span<const std::vector<uint16_t>> rows, ZeltoFirmwareType fw);

// Writes cmd x 256 + slot to 1098, inside the caller's lock.
asio::awaitable<Status> set_action_cmd(ModbusCtx& bus, uint8_t slave_id, ActionCmd cmd, ActionSequenceId action_id);

// Read back: start, the row count, one read per row, finish. Transfer: the rows checked, start,
// the count, one write per row, finish.
asio::awaitable<Result<ActionSequence>> action_read_body(ModbusCtx& bus, uint8_t slave, ActionSequenceId id);
asio::awaitable<Status> action_transfer_body(ModbusCtx& bus, uint8_t slave, ActionSequenceId id,
                                             std::vector<std::vector<uint16_t>> rows);

inline constexpr Op<ActionSequence, ActionSequenceId> get_action_sequence{
    .name = "get_action_sequence", .params = {"action_id"}, .gate = Gate::Modbus, .body = action_read_body,
    .sentence = "Error getting action sequence item: "};

inline constexpr Op<void, ActionSequenceId> run_action_sequence{
    .name = "run_action_sequence", .params = {"action_id"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t slave, ActionSequenceId action_id) -> Result<Plan> {
        WV_INFO(kApiTarget, "run_action_sequence: {}", action_id);
        WV_DEBUG(kApiTarget, "Slave[{}], set_action_cmd: {}, {}", slave, ActionCmd::Run, action_id);
        return write_plan(reg(RegisterAddressV1::ActionCmd), action_cmd_word(ActionCmd::Run, action_id));
    },
    .sentence = "Error running action sequence: "};

inline constexpr Op<void, ActionSequenceId, std::vector<std::vector<uint16_t>>> transfer_action_sequence{
    .name = "transfer_action_sequence", .params = {"action_id", "sequences"}, .gate = Gate::None,
    .body = action_transfer_body, .sentence = "Error transferring action sequence: "};

}  // namespace wv::zelto::api

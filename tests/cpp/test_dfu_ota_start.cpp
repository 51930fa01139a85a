// The message-protocol update: refusals before the hand is touched, the firmware type without
// Modbus registers, a CAN FD client, and the update itself against a fake V1 hand on a
// pseudo-terminal, where the hand names offsets, restarts, resumes and reports completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "test_dfu_support.hpp"
#include "test_ota_hand.hpp"
#include "test_rounds.hpp"
#include "zelto/api/dfu.hpp"

namespace test_dfu_ota_start {

using wv::zelto::DfuState;
using namespace wvtest;
using Cmd = wv::zelto_proto::OtaCmd;
using St = wv::zelto_proto::OtaStatus;

namespace {

// A V1Touch hand on the serial road, behind the fake hand.
struct V1Update {
    OtaHand hand;
    wv::modbus::SharedModbusCtx ctx;
    V1Update() {
        configure(wv::zelto::ZeltoFirmwareType::V1Touch, wv::zelto::ZeltoProtocolType::Modbus);
        auto c = wv::modbus::ModbusCtx::open_serial(hand.path(), 115200);
        if (!c) throw std::runtime_error(c.error().message);
        ctx = wv::modbus::SharedModbusCtx(std::move(*c));
    }
    ~V1Update() { wv::zelto::ZeltoConfig::reset_for_testing(); }
    wv::Status start(uint8_t slave, const std::string& path, Reports& rep) {
        return run_sync(wv::zelto::api::start_dfu(ctx, slave, path, 0, rep.state_fn(), rep.progress_fn()));
    }
};

bool is_final_state(const std::vector<DfuState>& s) {
    return !s.empty() && wv::zelto::device_ota::is_final(s.back());
}

// Waits for the update's last report up to `limit` (the completion wait is longer than the
// reports' own 10 s): the states reported.
std::vector<DfuState> ended(Reports& rep, std::chrono::seconds limit) {
    wait_until([&] { return is_final_state(rep.states_now()); }, limit);
    return rep.state_list();
}

const std::vector<DfuState> kCompleted{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Completed};

std::vector<uint32_t> offsets(const std::vector<OtaRequest>& reqs) {
    std::vector<uint32_t> out;
    for (const auto& r : reqs) out.push_back(r.offset);
    return out;
}

}  // namespace

TEST(DfuOtaStart, RefusalsAndProtobufFirmware) {
    FakeSlave slave;
    configure(wv::zelto::ZeltoFirmwareType::RS485Protobuf, wv::zelto::ZeltoProtocolType::Modbus);
    auto c = wv::modbus::ModbusCtx::open_serial(slave.slave_path(), 115200);
    ASSERT_TRUE(c);
    wv::modbus::SharedModbusCtx ctx(std::move(*c));
    // 580 image bytes and a 20-byte trailer naming them; a 512-byte file is too small.
    TempFirmware fw(600);
    fw.bytes[582] = 0x02;
    fw.bytes[583] = 0x44;
    std::ofstream(fw.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(fw.bytes.data()), static_cast<std::streamsize>(fw.bytes.size()));
    TempFirmware small(512);
    auto start = [&](uint8_t id, const std::string& path, Reports& rep) {
        return run_sync(wv::zelto::api::start_dfu(ctx, id, path, 0, rep.state_fn(), rep.progress_fn()));
    };
    Reports none;
    auto empty = start(41, "", none);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Error starting DFU: file path is empty");
    auto missing = start(41, "/nonexistent/x.bin", none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Error starting DFU: file not exists");
    {
        CaptureSink sink;
        auto too_small = start(41, small.path, none);
        ASSERT_FALSE(too_small);
        EXPECT_EQ(too_small.error().message, "Error starting DFU: File size too small");
        auto errors = sink.messages(wv::log::Level::Error);
        EXPECT_EQ(errors, (std::vector<std::string>{"Error reading ota file, file_size: 512",
                                                    "Error loading ota file: File size too small"}));
    }
    EXPECT_TRUE(none.states_now().empty());
    EXPECT_TRUE(slave.requests().empty());
    EXPECT_EQ(entry_state(41), DfuState::Idle);

    // Not a Modbus firmware: a fatal failure after Starting, the hand never written; the slave
    // is left Aborted and takes a new start.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Reports rep;
        auto st = start(41, fw.path, rep);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is_fatal());
        EXPECT_EQ(st.error().message, "assertion failed: Self::is_modbus()");
        EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting, DfuState::Aborted}));
    }
    wv::zelto::ZeltoConfig::reset_for_testing();
    EXPECT_TRUE(slave.requests().empty());
    EXPECT_EQ(entry_state(41), DfuState::Aborted);
}

// A V1 update on a CAN FD client goes as far as it can without the bus: the file checks, the
// Info lines, Starting; then the link refuses it and the update ends Aborted, so the slave takes
// the next start. A firmware type without Modbus registers meets its own gate first.
TEST(DfuOtaStart, CanFdClientRefusedAfterStarting) {
    CanFdBootHand hand(1);
    configure(wv::zelto::ZeltoFirmwareType::V1Touch, wv::zelto::ZeltoProtocolType::CanFd);
    TempFirmware fw(600);
    fw.bytes[582] = 0x02;
    fw.bytes[583] = 0x44;
    std::ofstream(fw.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(fw.bytes.data()), static_cast<std::streamsize>(fw.bytes.size()));
    auto start = [&](const std::string& path, Reports& rep) {
        return run_sync(wv::zelto::api::start_dfu(hand.ctx, 43, path, 0, rep.state_fn(), rep.progress_fn()));
    };
    for (const char* path : {"", "/nonexistent/x.bin"}) {
        Reports rep;
        auto st = start(path, rep);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, std::string("Error starting DFU: ") +
                                          (*path ? "file not exists" : "file path is empty"));
        EXPECT_TRUE(rep.states_now().empty());
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        CaptureSink sink;
        Reports rep;
        auto st = start(fw.path, rep);
        ASSERT_FALSE(st);
        EXPECT_FALSE(st.error().is_fatal());
        EXPECT_EQ(st.error().message, std::string("Error starting DFU: ") + wv::zelto::device_ota::kOtaNeedsSerialPort);
        EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting, DfuState::Aborted}));
        auto info = sink.messages(wv::log::Level::Info);
        for (const char* line : {"load_dfu_file, file_size: 600", "start_dfu for slave[43]"})
            EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
    }
    EXPECT_EQ(entry_state(43), DfuState::Aborted);

    configure(wv::zelto::ZeltoFirmwareType::RS485Protobuf, wv::zelto::ZeltoProtocolType::CanFd);
    Reports rep;
    auto st = start(fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is_fatal());
    EXPECT_EQ(st.error().message, "assertion failed: Self::is_modbus()");
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting, DfuState::Aborted}));
    // Nothing reached the link: no register write, no update command.
    EXPECT_TRUE(hand.writes().empty());
    EXPECT_TRUE(hand.boot.commands().empty());
}

// Files refused before the hand is touched: one that ends before its size says (a sysfs
// attribute claims a page and holds a line), and a trailer naming more bytes than the file has.
TEST(DfuOtaStart, UnreadableTrailersRefused) {
    V1Update v1;
    TempFirmware odd(600);
    std::fill(odd.bytes.begin() + 580, odd.bytes.end(), 0);
    odd.bytes[582] = 9000 >> 8;
    odd.bytes[583] = 9000 & 0xFF;
    std::ofstream(odd.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(odd.bytes.data()), static_cast<std::streamsize>(odd.bytes.size()));
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"/sys/devices/system/cpu/online", "Error starting DFU: failed to fill whole buffer"},
        {odd.path, "Error starting DFU: image size in the trailer (9000) does not fit the file (600 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (!std::filesystem::exists(c.path) || std::filesystem::file_size(c.path) < 513) continue;
        Reports rep;
        auto st = v1.start(44, c.path, rep);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_TRUE(rep.states_now().empty());
    }
    EXPECT_TRUE(v1.hand.modbus_writes().empty());
    EXPECT_TRUE(v1.hand.requests().empty());
    EXPECT_EQ(entry_state(44), DfuState::Idle);
}

// The responses of the motor board, and of the board the slave id addresses, are the hand's;
// those of any other board are not, so a hand heard only through another board never answers.
TEST(DfuOtaFlow, ResponsesOfTheSlaveAreHeard) {
    struct Case {
        uint8_t source;
        bool heard;
    } cases[] = {{2, true}, {12, true}, {13, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.source));
        V1Update v1;
        v1.hand.set_source(c.source);
        OtaFirmware fw(600);
        CaptureSink sink;
        Reports rep;
        ASSERT_TRUE(v1.start(12, fw.path(), rep));
        if (c.heard) {
            EXPECT_EQ(ended(rep, std::chrono::seconds(20)), kCompleted);
            EXPECT_EQ(v1.hand.image(), fw.image);
            EXPECT_TRUE(v1.hand.crc_ok());
            // Requests go to the motor board, data to the slave id's board.
            std::vector<uint8_t> dest;
            for (const auto& r : v1.hand.requests()) dest.push_back(r.destination);
            EXPECT_EQ(dest, (std::vector<uint8_t>{2, 2, 12, 12}));
        } else {
            EXPECT_EQ(ended(rep, std::chrono::seconds(20)), (std::vector{DfuState::Starting, DfuState::Aborted}));
            auto errors = sink.messages(wv::log::Level::Error);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with("no reply to EnterOta from slave[12] within ")) << errors[0];
            EXPECT_EQ(v1.hand.requests().size(), 1u);
        }
    }
}

// A hand that resumes names the offset it has in its info answer: the data starts there.
TEST(DfuOtaFlow, ResumesWhereTheInfoAnswerSays) {
    V1Update v1;
    OtaFirmware fw(1500);
    v1.hand.preload(Bytes(fw.image.begin(), fw.image.begin() + 998));
    v1.hand.set_script([](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
        if (r.cmd == static_cast<int32_t>(Cmd::OtacmdSendFwInfo)) return std::vector<Bytes>{ota_resp(Cmd::OtacmdSendFwInfo, St::OkFwInfo, 998)};
        return std::nullopt;
    });
    Reports rep;
    ASSERT_TRUE(v1.start(13, fw.path(), rep));
    EXPECT_EQ(ended(rep, std::chrono::seconds(20)), kCompleted);
    EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{998, 1497}));
    EXPECT_EQ(v1.hand.image(), fw.image);
    EXPECT_EQ(rep.progress_list(), (std::vector<float>{1497.f / 1500, 1.0f}));
}

// ERR_FW_DATA_OFFSET may come twice in a row; an accepted chunk between two such pairs starts
// the count again, so the update completes.
TEST(DfuOtaFlow, OffsetCorrectionsCountOnlyInARow) {
    V1Update v1;
    OtaFirmware fw(1500);
    std::map<uint32_t, int> asked;
    v1.hand.set_script([&](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
        if (r.cmd == static_cast<int32_t>(Cmd::OtacmdSendFwData) && (r.offset == 499 || r.offset == 998) &&
            ++asked[r.offset] <= 2)
            return std::vector<Bytes>{ota_resp(Cmd::OtacmdSendFwData, St::ErrFwDataOffset, r.offset)};
        return std::nullopt;
    });
    CaptureSink sink;
    Reports rep;
    ASSERT_TRUE(v1.start(14, fw.path(), rep));
    EXPECT_EQ(ended(rep, std::chrono::seconds(20)), kCompleted);
    EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{0, 499, 499, 499, 998, 998, 998, 1497}));
    EXPECT_EQ(v1.hand.image(), fw.image);
    EXPECT_TRUE(sink.messages(wv::log::Level::Error).empty());
}

// A hand that starts over names offset 0: the chunk there follows a pause, as the first did.
TEST(DfuOtaFlow, RestartAtOffsetZeroPauses) {
    V1Update v1;
    OtaFirmware fw(1500);
    bool restarted = false;
    v1.hand.set_script([&](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
        if (r.cmd == static_cast<int32_t>(Cmd::OtacmdSendFwData) && r.offset == 998 && !restarted) {
            restarted = true;
            v1.hand.preload({});  // the hand drops what it had
            return std::vector<Bytes>{ota_resp(Cmd::OtacmdSendFwData, St::OkFwDataAccepted, 0)};
        }
        return std::nullopt;
    });
    Reports rep;
    ASSERT_TRUE(v1.start(15, fw.path(), rep));
    EXPECT_EQ(ended(rep, std::chrono::seconds(20)), kCompleted);
    const auto data = v1.hand.data_requests();
    ASSERT_EQ(offsets(data), (std::vector<uint32_t>{0, 499, 998, 0, 499, 998, 1497}));
    EXPECT_GE(data[3].at - data[2].at, std::chrono::milliseconds(190));
}

// A hand that names the image's end (or beyond) before the last chunk was sent has it all: no
// chunk follows, and the completion report, slower than any chunk's answer, ends the update.
TEST(DfuOtaFlow, AnOffsetAtTheEndWaitsForTheCompletionReport) {
    for (uint32_t named : {1500u, 1505u}) {
        SCOPED_TRACE(named);
        V1Update v1;
        OtaFirmware fw(1500);
        v1.hand.set_script([&](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
            if (r.cmd == static_cast<int32_t>(Cmd::OtacmdSendFwData))
                return std::vector<Bytes>{ota_resp(Cmd::OtacmdSendFwData, St::OkFwDataAccepted, named)};
            return std::nullopt;
        });
        CaptureSink sink;
        Reports rep;
        ASSERT_TRUE(v1.start(16, fw.path(), rep));
        ASSERT_TRUE(wait_until([&] { return !v1.hand.data_requests().empty(); }, std::chrono::seconds(10)));
        // Well past the wait for a chunk's answer, well within the completion wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        v1.hand.send(ota_resp(Cmd::OtacmdSendFwData, St::OkFwUpdated, named));
        EXPECT_EQ(ended(rep, std::chrono::seconds(20)), kCompleted);
        EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{0}));
        auto warns = sink.messages(wv::log::Level::Warn);
        const bool warned =
            std::find(warns.begin(), warns.end(), "OTA offset exceeds file size, offset: 1505") != warns.end();
        EXPECT_EQ(warned, named > 1500);
        EXPECT_TRUE(sink.messages(wv::log::Level::Error).empty());
    }
}

// The completion wait runs from the first time the last chunk went out: a hand that asks for
// that chunk again late in the wait does not get a new one. The hand asks again 8 s in and then
// stays silent; the update ends when the first wait runs out, about 2 s later, not 10 s after
// the second send.
TEST(DfuOtaFlow, TheCompletionWaitIsNotExtendedByAResend) {
    V1Update v1;
    OtaFirmware fw(600);
    v1.hand.set_script([&](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
        if (r.cmd == static_cast<int32_t>(Cmd::OtacmdSendFwData) && r.offset == 499) return std::vector<Bytes>{};
        return std::nullopt;
    });
    CaptureSink sink;
    Reports rep;
    ASSERT_TRUE(v1.start(17, fw.path(), rep));
    ASSERT_TRUE(wait_until([&] { return v1.hand.data_requests().size() == 2; }, std::chrono::seconds(10)));
    const auto first_last = v1.hand.data_requests()[1].at;
    std::this_thread::sleep_until(first_last + std::chrono::seconds(8));
    v1.hand.send(ota_resp(Cmd::OtacmdSendFwData, St::OkFwDataAccepted, 499));
    ASSERT_TRUE(wait_until([&] { return v1.hand.data_requests().size() == 3; }, std::chrono::seconds(5)));
    const auto second_last = v1.hand.data_requests()[2].at;
    EXPECT_EQ(ended(rep, std::chrono::seconds(20)), (std::vector{DfuState::Starting, DfuState::Started,
                                                                 DfuState::Transfer, DfuState::Aborted}));
    const auto end = std::chrono::steady_clock::now();
    auto errors = sink.messages(wv::log::Level::Error);
    EXPECT_EQ(errors, (std::vector<std::string>{"no reply to the last SendFwData from slave[17] within 10000 ms"}));
    // A wait begun at the second send could not have ended before 10 s had passed.
    EXPECT_LT(end - second_last, std::chrono::milliseconds(9500));
    EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{0, 499, 499}));
}

// A hand that named the end and then asks for an earlier offset after all gets the chunks from
// there. The sends are counted exactly, which holds while the hand answers within the update's
// reply window: a hand held up past it (on a loaded machine) rightly sees a chunk sent again, so
// such a round is left out and run again on a fresh hand.
TEST(DfuOtaFlow, AHandThatNamedTheEndMayAskForMore) {
    uint8_t slave = 18;
    until_served_in_time(kRounds, [&](Round& round) {
        V1Update v1;
        OtaFirmware fw(1500);
        std::atomic<bool> named_end{false};
        v1.hand.set_script([&](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
            if (r.cmd == static_cast<int32_t>(Cmd::OtacmdSendFwData) && r.offset == 499 && !named_end.exchange(true))
                return std::vector<Bytes>{ota_resp(Cmd::OtacmdSendFwData, St::OkFwDataAccepted, 1500),
                                          ota_resp(Cmd::OtacmdSendFwData, St::OkFwDataAccepted, 499)};
            return std::nullopt;
        });
        Reports rep;
        ASSERT_TRUE(v1.start(slave++, fw.path(), rep));
        EXPECT_EQ(ended(rep, std::chrono::seconds(20)), kCompleted);
        // Well inside the window, which is this margin and the line time of request and reply.
        round.fake_late(v1.hand.lateness(), wv::zelto::device_ota::kReplyMargin / 3);
        EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{0, 499, 499, 998, 1497}));
        EXPECT_EQ(v1.hand.image(), fw.image);
    });
}

// A healthy hand: update mode by register 900, the enter request, the info after a pause, the
// chunks from offset 0 after another, progress from the second chunk on, and the completion
// report.
TEST(DfuOtaFlow, ImageTransferredAndReported) {
    V1Update v1;
    OtaFirmware fw(1500);
    CaptureSink sink;
    Reports rep;
    ASSERT_TRUE(v1.start(11, fw.path(), rep));
    EXPECT_EQ(ended(rep, std::chrono::seconds(20)), kCompleted);
    EXPECT_EQ(v1.hand.image(), fw.image);
    EXPECT_TRUE(v1.hand.crc_ok());
    EXPECT_EQ(v1.hand.modbus_writes(), (std::vector<Req>{{6, 900, {1}}}));
    const auto reqs = v1.hand.requests();
    std::vector<int32_t> cmds;
    for (const auto& r : reqs) cmds.push_back(r.cmd);
    ASSERT_EQ(cmds, (std::vector<int32_t>{1, 2, 3, 3, 3, 3}));
    ASSERT_TRUE(reqs[1].info);
    EXPECT_EQ(reqs[1].info->ota_version, 0x0102u);
    EXPECT_EQ(reqs[1].info->image_size, 1500u);
    EXPECT_EQ(reqs[1].info->crc32, wv::utils::crc32_words(fw.image));
    const auto data = v1.hand.data_requests();
    EXPECT_EQ(offsets(data), (std::vector<uint32_t>{0, 499, 998, 1497}));
    EXPECT_EQ(data.back().data.size(), 3u);
    EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(190));
    EXPECT_GE(reqs[2].at - reqs[1].at, std::chrono::milliseconds(190));
    EXPECT_EQ(rep.progress_list(), (std::vector<float>{998.f / 1500, 1497.f / 1500, 1.0f}));
    auto info = sink.messages(wv::log::Level::Info);
    for (const char* line : {"Device entered OTA prep mode", "Device entered OTA mode", "Device validated FW info",
                             "Device validated FW info, send data, offset: 0", "OTA finished"})
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
    EXPECT_TRUE(sink.messages(wv::log::Level::Error).empty());
}

// How the hand's answers end the update: refusals, a chunk it will not take, a silent hand, and
// answers it passes over (an extra report of another command, a completion naming an unknown
// one).
TEST(DfuOtaFlow, AnswersThatEndTheUpdate) {
    using Script = OtaHand::Script;
    auto data_at = [](uint32_t from, std::vector<Bytes> answer) -> Script {
        return [=](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
            if (r.cmd == static_cast<int32_t>(Cmd::OtacmdSendFwData) && r.offset >= from) return answer;
            return std::nullopt;
        };
    };
    auto on = [](Cmd cmd, std::vector<Bytes> answer) -> Script {
        return [=](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
            if (r.cmd == static_cast<int32_t>(cmd)) return answer;
            return std::nullopt;
        };
    };
    struct Case {
        const char* name;
        Script script;
        std::string error;  // empty: Completed
        std::vector<uint32_t> data;
    } cases[] = {
        {"enter refused",
         on(Cmd::OtacmdEnterOta, {ota_resp(Cmd::OtacmdEnterOta, St::OkEnterOtaPrep), ota_resp(Cmd::OtacmdEnterOta, St::FatalOtaDisabled)}),
         "Device failed to enter OTA mode, status: FATAL_OTA_DISABLED (13)", {}},
        {"info refused", on(Cmd::OtacmdSendFwInfo, {ota_resp(Cmd::OtacmdSendFwInfo, St::ErrFwInfoWrong)}),
         "Device failed to validate FW info, status: ERR_FW_INFO_WRONG (9)", {}},
        {"image check failed", data_at(998, {ota_resp(Cmd::OtacmdSendFwData, St::ErrFwCrcCheck, 1200)}),
         "Device refused FW data, status: ERR_FW_CRC_CHECK (11)", {0, 499, 998}},
        {"offset named again and again", data_at(499, {ota_resp(Cmd::OtacmdSendFwData, St::ErrFwDataOffset, 499)}),
         "Device named a new offset 3 times in a row, last: 499", {0, 499, 499, 499}},
        {"chunk not taken", data_at(499, {ota_resp(Cmd::OtacmdSendFwData, St::OkFwDataAccepted, 499)}),
         "slave[19] did not take the FW data at offset 499 after 3 sends", {0, 499, 499, 499}},
        {"silent", data_at(499, {}), "no reply to SendFwData from slave[19] within 403 ms", {0, 499, 499, 499}},
        {"extra started report passed over",
         on(Cmd::OtacmdEnterOta, {ota_resp(Cmd::OtacmdEnterOta, St::OkOtaStarted), ota_resp(Cmd::OtacmdEnterOta, St::OkOtaStarted)}),
         "", {0, 499, 998}},
        {"completion naming an unknown command",
         data_at(998, {ota_resp(static_cast<Cmd>(99), St::OkFwUpdated)}), "", {0, 499, 998}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        V1Update v1;
        v1.hand.set_script(c.script);
        OtaFirmware fw(1200);
        CaptureSink sink;
        Reports rep;
        ASSERT_TRUE(v1.start(19, fw.path(), rep));
        const auto states = ended(rep, std::chrono::seconds(20));
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), c.error.empty() ? DfuState::Completed : DfuState::Aborted);
        std::vector<std::string> errors;  // of the update (the parser has its own lines)
        for (const auto& r : sink.at(wv::log::Level::Error))
            if (r.target == wv::zelto::device_ota::kTarget) errors.push_back(r.message);
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        EXPECT_EQ(offsets(v1.hand.data_requests()), c.data);
    }
}

// What each status of the hand's answer to a chunk comes to. The hand takes the chunk at 499 and
// answers it once with the status under test, naming 998 as the next offset: an error ends the
// update Aborted right there, saying which; the completion report ends it Completed; any other
// status (one of the OK ones, a correction, a value the protocol does not define) goes on from
// the offset named.
TEST(DfuOtaFlow, EachStatusOfADataAnswerHasItsOutcome) {
    struct Case {
        int32_t status;
        const char* refusal;  // nullptr: not a refusal
    } cases[] = {
        {0, nullptr}, {1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}, {5, nullptr}, {6, nullptr},
        {7, "ERR_STEP (7)"}, {8, "ERR_PARAMETER (8)"}, {9, "ERR_FW_INFO_WRONG (9)"}, {10, nullptr},
        {11, "ERR_FW_CRC_CHECK (11)"}, {12, "ERR_REBOOT_REFUSED (12)"}, {13, "FATAL_OTA_DISABLED (13)"},
        {14, "ERR_OTA_TRANSMIT_TIMEOUT (14)"}, {15, nullptr}, {126, nullptr}, {127, "ERR_UNKNOWN (127)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        V1Update v1;
        OtaFirmware fw(1200);
        bool answered = false;
        v1.hand.set_script([&](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
            if (r.cmd != static_cast<int32_t>(Cmd::OtacmdSendFwData) || r.offset != 499 || answered) return std::nullopt;
            answered = true;
            v1.hand.preload(Bytes(fw.image.begin(), fw.image.begin() + 998));  // the chunk was taken
            return std::vector<Bytes>{ota_resp(Cmd::OtacmdSendFwData, static_cast<St>(c.status), 998)};
        });
        CaptureSink sink;
        Reports rep;
        ASSERT_TRUE(v1.start(20, fw.path(), rep));
        const auto states = ended(rep, std::chrono::seconds(20));
        std::vector<std::string> errors;
        for (const auto& r : sink.at(wv::log::Level::Error))
            if (r.target == wv::zelto::device_ota::kTarget) errors.push_back(r.message);
        if (c.refusal != nullptr) {
            EXPECT_EQ(states, (std::vector{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Aborted}));
            EXPECT_EQ(errors, (std::vector<std::string>{std::string("Device refused FW data, status: ") + c.refusal}));
            EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{0, 499}));
        } else if (c.status == static_cast<int32_t>(St::OkFwUpdated)) {
            EXPECT_EQ(states, kCompleted);
            EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{0, 499}));
        } else {
            EXPECT_EQ(states, kCompleted);
            EXPECT_TRUE(errors.empty()) << errors.front();
            EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{0, 499, 998}));
            EXPECT_EQ(v1.hand.image(), fw.image);
        }
    }
}

// A hand that goes away in the middle (its line closed while a chunk's answer is due) ends the
// update Aborted with the port's error, once; it is not taken for a hand that stays silent.
TEST(DfuOtaFlow, ALostPortEndsTheUpdateWithItsError) {
    V1Update v1;
    OtaFirmware fw(1200);
    std::atomic<bool> asked{false};
    v1.hand.set_script([&](const OtaRequest& r) -> std::optional<std::vector<Bytes>> {
        if (r.cmd != static_cast<int32_t>(Cmd::OtacmdSendFwData) || r.offset != 499) return std::nullopt;
        asked = true;
        return std::vector<Bytes>{};  // no answer: the line goes before one would come
    });
    CaptureSink sink;
    Reports rep;
    ASSERT_TRUE(v1.start(21, fw.path(), rep));
    ASSERT_TRUE(wait_until([&] { return asked.load(); }, std::chrono::seconds(10)));
    v1.hand.hang_up();
    EXPECT_EQ(ended(rep, std::chrono::seconds(20)),
              (std::vector{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Aborted}));
    std::vector<std::string> errors;
    for (const auto& r : sink.at(wv::log::Level::Error))
        if (r.target == wv::zelto::device_ota::kTarget) errors.push_back(r.message);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "the update's port reached its end");
    EXPECT_EQ(offsets(v1.hand.data_requests()), (std::vector<uint32_t>{0, 499}));
}

}  // namespace test_dfu_ota_start

// The command-protocol update over CAN FD: the whole update runs inside the start, through the
// host's callables, against a fake bootloader that checks what it received. Also the serial
// road, where the update goes on after the start on the update's own port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "test_dfu_support.hpp"
#include "zelto/api/dfu.hpp"
#include "zelto/api/settings.hpp"

namespace test_dfu_canfd {

namespace ota = wv::zelto::device_ota;
using wv::zelto::DfuState;
using namespace wvtest;

namespace {
wv::Status start(CanFdBootHand& hand, uint8_t slave, const std::string& path, Reports& rep) {
    return run_sync(wv::zelto::api::start_dfu(hand.ctx, slave, path, 5, rep.state_fn(), rep.progress_fn()));
}
}  // namespace

TEST(DfuCanFd, ImageTransferredAndChecked) {
    CanFdBootHand hand(1);
    CaptureSink sink;
    TempFirmware fw(250);
    Reports rep;
    auto st = start(hand, 31, fw.path, rep);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(hand.boot.image(), fw.bytes);
    EXPECT_EQ(hand.boot.announced_size(), 250u);
    EXPECT_TRUE(hand.boot.crc_ok());
    ASSERT_EQ(hand.writes().size(), 1u);
    EXPECT_EQ(hand.writes()[0], (Req{6, 900, {1}}));
    EXPECT_EQ(rep.state_list(),
              (std::vector{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Completed}));
    // Chunks 60, 120, 180, 240, 250: the first chunk is not reported.
    EXPECT_EQ(rep.progress_list(), (std::vector<float>{120.f / 250, 180.f / 250, 240.f / 250, 1.0f}));
    EXPECT_EQ(entry_state(31), DfuState::Completed);
    auto debug = sink.messages(wv::log::Level::Debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Device ID: 0x1f, Transfer Data: 60/250"), debug.end());
    // The start's guard value stays out of the frame lines.
    const std::string start_line = "canfd send, can_id: " + std::to_string(31u << 16 | 0x100u | 7u) +
                                   ", data: [241, 0, 0, 250, <redacted>, <redacted>, <redacted>], len: 7, dlc: 7";
    EXPECT_NE(std::find(debug.begin(), debug.end(), start_line), debug.end()) << start_line;
    auto info = sink.messages(wv::log::Level::Info);
    for (const char* line : {"start_dfu for slave[31]", "enter OTA mode for slave[31], is_canfd: true",
                             "Device ID: 0x1f, Firmware Version: 1.2.3, Hardware Version: 4.5.6",
                             "Device ID: 0x1f, Start Upgrade: 0", "Start Upgrade: success", "Send Transfer Done",
                             "Device ID: 0x1f, Transfer Done, status: 0", "load_dfu_file, file_size: 250"})
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;

    // A completed update leaves the slave ready for the next one.
    Reports again;
    ASSERT_TRUE(start(hand, 31, fw.path, again));
    EXPECT_EQ(again.state_list(),
              (std::vector{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Completed}));
    EXPECT_EQ(hand.boot.image(), fw.bytes);
}

TEST(DfuCanFd, SmallestImageAndOffsetBeyondTheEnd) {
    CanFdBootHand hand(1);
    TempFirmware fw(61);
    Reports rep;
    std::vector<std::vector<uint8_t>> sent;
    // After the 1-byte chunk the bootloader names an offset past the image: TransferDone follows.
    int transfers = 0;
    hand.boot.script = [&](const std::vector<uint8_t>& cmd) -> std::optional<std::vector<uint8_t>> {
        if (cmd[0] == 0xF2 && ++transfers == 2) return std::vector<uint8_t>{0xF2, 0x00, 0x01, 0x00};
        return std::nullopt;
    };
    // The hand never got byte 60, so it refuses TransferDone: the update ends Aborted.
    auto st = start(hand, 32, fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Error starting DFU: slave[32] refused TransferDone, status: 1");
    EXPECT_EQ(rep.state_list().back(), DfuState::Aborted);
    auto cmds = hand.boot.commands();
    ASSERT_GE(cmds.size(), 5u);
    EXPECT_EQ(cmds[1][0], 0xF1);
    EXPECT_EQ((std::vector<uint8_t>(cmds[1].begin() + 1, cmds[1].begin() + 4)), (std::vector<uint8_t>{0, 0, 61}));
    EXPECT_EQ(cmds[2].size(), 64u) << "the first chunk carries 60 bytes";
    EXPECT_EQ(cmds[3].size(), 5u) << "the reply n = 60 gets a 1-byte chunk";
    EXPECT_EQ(cmds[4][0], 0xF3);
    EXPECT_EQ(rep.progress_list(), (std::vector<float>{1.0f}));
}

TEST(DfuCanFd, GuardRejectedThenAbortedAndRestartable) {
    CanFdBootHand hand(1);
    CaptureSink sink;
    hand.boot.guard = wv::proto::zelto::kDfuGuard ^ 0x010101;
    TempFirmware fw(100);
    Reports rep;
    auto st = start(hand, 33, fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Error starting DFU: slave[33] refused StartUpgrade, status: 1");
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting, DfuState::Aborted}));
    EXPECT_EQ(hand.boot.commands().back(), (std::vector<uint8_t>{0xF4, 0x04}));
    auto info = sink.messages(wv::log::Level::Info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Start Upgrade: pwd error"), info.end());
    EXPECT_EQ(entry_state(33), DfuState::Aborted);
    // Aborted takes a new start; this time the guard matches.
    hand.boot.guard = wv::proto::zelto::kDfuGuard;
    Reports again;
    ASSERT_TRUE(start(hand, 33, fw.path, again));
    EXPECT_EQ(again.state_list().back(), DfuState::Completed);
    EXPECT_EQ(hand.boot.image(), fw.bytes);
}

TEST(DfuCanFd, OtherStartStatusAndUnknownReply) {
    CanFdBootHand hand(1);
    CaptureSink sink;
    TempFirmware fw(100);
    // Start refused with status 9: ExitUpgrade, whose reply is not understood and so never
    // comes: the wait runs out, the caller is told, and the slave takes a new start.
    hand.boot.script = [](const std::vector<uint8_t>& cmd) -> std::optional<std::vector<uint8_t>> {
        if (cmd[0] == 0xF1) return std::vector<uint8_t>{0xF1, 9};
        if (cmd[0] == 0xF4) return std::vector<uint8_t>{0x77, 0};
        return std::nullopt;
    };
    Reports rep;
    auto st = start(hand, 34, fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Error starting DFU: no reply to ExitUpgrade from slave[34] within 301 ms");
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting, DfuState::Aborted}));
    auto info = sink.messages(wv::log::Level::Info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Start Upgrade: failed, status: 9"), info.end());
    EXPECT_EQ(entry_state(34), DfuState::Aborted);
    hand.boot.script = nullptr;
    Reports again;
    ASSERT_TRUE(start(hand, 34, fw.path, again));
    EXPECT_EQ(again.state_list().back(), DfuState::Completed);
    EXPECT_EQ(hand.boot.image(), fw.bytes);
}

// A reply that answers another command than the one sent is passed over: here the query is only
// ever answered with a TransferDone reply, so its waits run out and the update ends there.
TEST(DfuCanFd, AReplyToAnotherCommandIsPassedOver) {
    CanFdBootHand hand(1);
    TempFirmware fw(100);
    hand.boot.script = [](const std::vector<uint8_t>& cmd) -> std::optional<std::vector<uint8_t>> {
        if (cmd[0] == 0xF0) return std::vector<uint8_t>{0xF3, 0};
        return std::nullopt;
    };
    Reports rep;
    auto st = start(hand, 51, fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("Error starting DFU: no reply to QueryDeviceInfo from slave[51] within "))
        << st.error().message;
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting, DfuState::Aborted}));
    EXPECT_TRUE(hand.boot.image().empty());
}

// A chunk the hand asks for again and again is sent three times in all, then the update ends.
TEST(DfuCanFd, AChunkAskedForAgainIsSentThreeTimesAtMost) {
    CanFdBootHand hand(1);
    TempFirmware fw(100);
    hand.boot.script = [](const std::vector<uint8_t>& cmd) -> std::optional<std::vector<uint8_t>> {
        if (cmd[0] == 0xF2 && cmd[3] == 60) return std::vector<uint8_t>{0xF2, 0, 0, 60};  // not taken
        return std::nullopt;
    };
    Reports rep;
    auto st = start(hand, 52, fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Error starting DFU: slave[52] did not take TransferData at offset 60 after 3 sends");
    const auto cmds = hand.boot.commands();
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const auto& c) { return c[0] == 0xF2 && c[3] == 60; }), 3);
    EXPECT_EQ(rep.state_list().back(), DfuState::Aborted);
}

// The first chunk, like every other, is sent again when its reply does not come.
TEST(DfuCanFd, AnUnansweredFirstChunkIsSentAgain) {
    CanFdBootHand hand(1);
    TempFirmware fw(100);
    int first_chunks = 0;
    hand.boot.script = [&](const std::vector<uint8_t>& cmd) -> std::optional<std::vector<uint8_t>> {
        if (cmd[0] == 0xF2 && cmd[3] == 0 && ++first_chunks == 1) return std::vector<uint8_t>{};  // lost
        return std::nullopt;
    };
    Reports rep;
    auto st = start(hand, 53, fw.path, rep);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(first_chunks, 2);
    EXPECT_EQ(hand.boot.image(), fw.bytes);
    // The reports reach `rep` on another thread: it must outlive the last of them.
    EXPECT_EQ(rep.state_list().back(), DfuState::Completed);
}

// Frames another master sends on the bus, and replies of another device, are no replies: here
// every bootloader reply comes from master 2, or from device 9, so the query is never answered.
TEST(DfuCanFd, FramesOfAnotherMasterOrDeviceArePassedOver) {
    struct Rewritten final : CanFdBootHand {
        uint32_t keep = 0, set = 0;  // the id bits kept and those set on a bootloader reply
        wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t slave) override {
            auto r = CanFdBootHand::receive(slave);
            if (r && !r->second.empty() && r->second[0] >= 0xF0) r->first = (r->first & keep) | set;
            return r;
        }
    };
    struct Case {
        const char* name;
        uint32_t keep, set;
        const char* why;  // the Debug line of a frame passed over
    } cases[] = {
        {"another master", ~0xFF00u, 0x200u, "DFU reply dropped: Invalid master ID"},
        {"another device", ~0xFF0000u, 9u << 16, "DFU reply from slave[9] ignored: the update is for slave[54]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSink sink;
        Rewritten hand;
        hand.keep = c.keep;
        hand.set = c.set;
        TempFirmware fw(100);
        Reports rep;
        auto st = start(hand, 54, fw.path, rep);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message.starts_with("Error starting DFU: no reply to QueryDeviceInfo from slave[54] within "))
            << st.error().message;
        EXPECT_TRUE(hand.boot.image().empty());
        EXPECT_EQ(rep.state_list().back(), DfuState::Aborted);
        auto debug = sink.messages(wv::log::Level::Debug);
        EXPECT_NE(std::find(debug.begin(), debug.end(), c.why), debug.end());
    }
}

// While it waits for a reply the update polls the host's receive callable, pausing after each
// poll that found nothing: a silent hand is not polled in a busy loop. Each empty poll but the
// last of a wait is followed by a pause of a millisecond, so there are at most about as many
// as milliseconds passed, however slow the machine.
TEST(DfuCanFd, AnEmptyPollPausesBeforeTheNext) {
    struct Counting final : CanFdBootHand {
        std::atomic<int> empty_polls{0};
        wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t slave) override {
            auto r = CanFdBootHand::receive(slave);
            if (r && r->second.empty() && !boot.commands().empty()) ++empty_polls;
            return r;
        }
    } hand;
    hand.boot.script = [](const std::vector<uint8_t>&) { return std::optional(std::vector<uint8_t>{}); };
    TempFirmware fw(100);
    Reports rep;
    const auto t0 = std::chrono::steady_clock::now();
    auto st = start(hand, 55, fw.path, rep);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("Error starting DFU: no reply to QueryDeviceInfo from slave[55] within "))
        << st.error().message;
    EXPECT_EQ(hand.boot.commands().size(), 3u);
    // The reports reach `rep` on another thread: it must outlive the last of them.
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting, DfuState::Aborted}));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_GT(hand.empty_polls, 0);
    EXPECT_LE(hand.empty_polls, ms + 3) << "in " << ms << " ms";
}

TEST(DfuCanFd, SilentHandFailsTheStart) {
    CanFdBootHand hand(1);
    TempFirmware fw(100);
    int transfers = 0;
    hand.boot.script = [&](const std::vector<uint8_t>& cmd) -> std::optional<std::vector<uint8_t>> {
        if (cmd[0] == 0xF2 && ++transfers >= 2) return std::vector<uint8_t>{};  // no reply
        return std::nullopt;
    };
    Reports rep;
    CaptureSink sink;
    auto st = start(hand, 35, fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Error starting DFU: no reply to TransferData from slave[35] within 301 ms");
    // The chunk at 60 was sent three times, then the update ended Aborted and the slave takes a
    // new start.
    EXPECT_EQ(transfers, 4);
    EXPECT_EQ(rep.state_list(),
              (std::vector{DfuState::Starting, DfuState::Started, DfuState::Transfer, DfuState::Aborted}));
    EXPECT_EQ(entry_state(35), DfuState::Aborted);
    auto errors = sink.messages(wv::log::Level::Error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "no reply to TransferData from slave[35] within 301 ms"),
              errors.end());
    hand.boot.script = nullptr;
    Reports again;
    ASSERT_TRUE(start(hand, 35, fw.path, again));
    EXPECT_EQ(again.state_list().back(), DfuState::Completed);
}

TEST(DfuCanFd, RefusalsBeforeTheHandIsTouched) {
    CanFdBootHand hand(1);
    CaptureSink sink;
    TempFirmware small(60);
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"", "Error starting DFU: file path is empty"},
        {"/nonexistent/wv_dfu.bin", "Error starting DFU: file not exists"},
        {small.path, "Error starting DFU: File size too small"},
        {dir.string(), "Error starting DFU: firmware file is not a regular file: " + dir.string()},
    };
    for (const auto& c : cases) {
        Reports rep;
        auto st = start(hand, 36, c.path, rep);
        ASSERT_FALSE(st) << c.path;
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_TRUE(rep.states_now().empty());
    }
    EXPECT_TRUE(hand.writes().empty());
    EXPECT_TRUE(hand.boot.commands().empty());
    EXPECT_EQ(entry_state(36), DfuState::Idle);
    auto errors = sink.messages(wv::log::Level::Error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Error reading ota file, file_size: 60"), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Error opening ota file: firmware file is not a regular file: " + dir.string()),
              errors.end());
    auto info = sink.messages(wv::log::Level::Info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Error starting DFU: file path is empty"), info.end());
    for (const auto& r : sink.at(wv::log::Level::Info))
        if (r.message.rfind("Error starting DFU", 0) == 0) {
            EXPECT_EQ(r.target, "wv_zelto_sdk::python::zelto::modbus_client");
        }
}

TEST(DfuCanFd, UnreadableFileLeavesTheHandAlone) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    CanFdBootHand hand(1);
    TempFirmware fw(100);
    std::filesystem::permissions(fw.path, std::filesystem::perms::none);
    Reports rep;
    auto st = start(hand, 37, fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Error starting DFU: Permission denied (os error 13)");
    EXPECT_TRUE(hand.writes().empty());
}

TEST(DfuCanFd, ContextWithoutCanFdLinkFails) {
    // CAN FD configured, but the client was opened on a serial port.
    FakeSlave slave;
    configure(wv::zelto::ZeltoFirmwareType::V2Basic, wv::zelto::ZeltoProtocolType::CanFd);
    auto c = wv::modbus::ModbusCtx::open_serial(slave.slave_path(), 115200);
    ASSERT_TRUE(c);
    wv::modbus::SharedModbusCtx ctx(std::move(*c));
    TempFirmware fw(100);
    Reports rep;
    auto st = run_sync(wv::zelto::api::start_dfu(ctx, 38, fw.path, 0, rep.state_fn(), rep.progress_fn()));
    wv::zelto::ZeltoConfig::reset_for_testing();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, std::string("Error starting DFU: ") + wv::modbus::kNoCanFdDriver);
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting, DfuState::Aborted}));
}

// The serial road: the start returns once the query is sent and the update goes on over the
// update's own port. A reply's wait counts the frame's header and sum on both sides: 304 ms
// for a 60-byte chunk at 460800 baud.
TEST(DfuSerial, UpdateGoesOnAfterTheStart) {
    struct Case {
        const char* name;
        bool silent;  // the hand never answers the chunk at 60
    } cases[] = {{"answered", false}, {"chunk at 60 unanswered", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SerialBootHand hand;
        configure(wv::zelto::ZeltoFirmwareType::V2Basic, wv::zelto::ZeltoProtocolType::Modbus);
        struct ConfigReset {
            ~ConfigReset() { wv::zelto::ZeltoConfig::reset_for_testing(); }
        } config_reset;
        auto c_ctx = wv::modbus::ModbusCtx::open_serial(hand.path(), 115200);
        ASSERT_TRUE(c_ctx);
        wv::modbus::SharedModbusCtx ctx(std::move(*c_ctx));
        if (c.silent)
            hand.boot.script = [](const std::vector<uint8_t>& cmd) -> std::optional<std::vector<uint8_t>> {
                if (cmd[0] == 0xF2 && cmd[3] == 60) return std::vector<uint8_t>{};
                return std::nullopt;
            };
        TempFirmware fw(150);
        CaptureSink sink;
        Reports rep;
        auto st = run_sync(wv::zelto::api::start_dfu(ctx, 5, fw.path, 0, rep.state_fn(), rep.progress_fn()));
        ASSERT_TRUE(st) << st.error().message;
        const auto states = rep.state_list();
        EXPECT_EQ(hand.writes(), (std::vector<Req>{{6, 900, {1}}}));
        const auto cmds = hand.boot.commands();
        if (!c.silent) {
            EXPECT_EQ(states, (std::vector{DfuState::Starting, DfuState::Started, DfuState::Transfer,
                                           DfuState::Completed}));
            EXPECT_EQ(hand.boot.image(), fw.bytes);
            EXPECT_TRUE(hand.boot.crc_ok());
            continue;
        }
        EXPECT_EQ(states.back(), DfuState::Aborted);
        EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const auto& m) { return m[0] == 0xF2 && m[3] == 60; }), 3);
        auto errors = sink.messages(wv::log::Level::Error);
        EXPECT_NE(std::find(errors.begin(), errors.end(), "no reply to TransferData from slave[5] within 304 ms"),
                  errors.end());
    }
}

// Progress is the share of the image sent, as the float (n + chunk) / size, not rounded: a
// 777-byte image gives fractions no whole percent holds (120/777 is 0.1544...).
TEST(DfuCanFd, ProgressIsTheExactShareSent) {
    CanFdBootHand hand(1);
    TempFirmware fw(777);
    Reports rep;
    auto st = start(hand, 160, fw.path, rep);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(hand.boot.image(), fw.bytes);
    std::vector<float> expected;
    for (uint32_t n = 60; n < 777; n += 60) {
        const uint32_t len = std::min<uint32_t>(60, 777 - n);
        expected.push_back((static_cast<float>(n) + static_cast<float>(len)) / 777.0f);
    }
    EXPECT_EQ(rep.progress_list(), expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_NEAR(expected.front(), 0.1544f, 1e-4f);
    EXPECT_EQ(expected.back(), 1.0f);
}

// What each status of the start's and the done's answers comes to: only 0 lets the update go
// on (start) or complete (done); any other start status is answered with ExitUpgrade, and the
// update ends Aborted saying which status the hand gave.
TEST(DfuCanFd, EachStatusOfTheStartAndTheDoneHasItsOutcome) {
    struct Case {
        uint8_t code;    // the command answered: 0xF1 start, 0xF3 done
        uint8_t status;
        const char* error;  // nullptr: Completed
    } cases[] = {
        {0xF1, 0, nullptr},
        {0xF1, 1, "refused StartUpgrade, status: 1"},
        {0xF1, 2, "refused StartUpgrade, status: 2"},
        {0xF1, 0xFF, "refused StartUpgrade, status: 255"},
        {0xF3, 0, nullptr},
        {0xF3, 1, "refused TransferDone, status: 1"},
        {0xF3, 2, "refused TransferDone, status: 2"},
        {0xF3, 0xFF, "refused TransferDone, status: 255"},
    };
    uint8_t slave = 170;  // ids of their own: the device table lives as long as the process
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.status));
        CanFdBootHand hand(1);
        TempFirmware fw(130);
        hand.boot.script = [&](const std::vector<uint8_t>& cmd) -> std::optional<std::vector<uint8_t>> {
            if (c.status != 0 && !cmd.empty() && cmd[0] == c.code) return std::vector<uint8_t>{c.code, c.status};
            return std::nullopt;
        };
        Reports rep;
        ++slave;
        auto st = start(hand, slave, fw.path, rep);
        const auto states = rep.state_list();
        ASSERT_FALSE(states.empty());
        const auto cmds = hand.boot.commands();
        ASSERT_FALSE(cmds.empty());
        if (c.error == nullptr) {
            EXPECT_TRUE(st) << st.error().message;
            EXPECT_EQ(states.back(), DfuState::Completed);
            EXPECT_EQ(hand.boot.image(), fw.bytes);
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "Error starting DFU: slave[" + std::to_string(slave) + "] " + c.error);
        EXPECT_EQ(states.back(), DfuState::Aborted);
        EXPECT_EQ(entry_state(slave), DfuState::Aborted);
        if (c.code == 0xF1) {
            EXPECT_EQ(cmds.back(), (std::vector<uint8_t>{0xF4, 0x04})) << "a refused start is answered by ExitUpgrade";
            EXPECT_EQ(states, (std::vector{DfuState::Starting, DfuState::Aborted}));
        } else {
            EXPECT_EQ(cmds.back()[0], 0xF3);
            EXPECT_EQ(hand.boot.image(), fw.bytes);
        }
    }
}

namespace {

// A hand whose receive callable fails once the chunk at offset `fail_at` has gone out.
struct FailingReceiveHand : CanFdBootHand {
    uint32_t fail_at;
    std::atomic<bool> failing{false};
    explicit FailingReceiveHand(uint32_t at) : fail_at(at) {}
    wv::Status transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> frame) override {
        if (frame.size() >= 4 && frame[0] == 0xF2 && (uint32_t{frame[1]} << 16 | uint32_t{frame[2]} << 8 | frame[3]) == fail_at)
            failing = true;
        return CanFdBootHand::transmit(slave, can_id, frame);
    }
    wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t slave) override {
        if (failing) return wv::op_error("bus off");
        return CanFdBootHand::receive(slave);
    }
};

// A hand whose transmit callable holds the chunk at offset 120 until the test lets it go.
struct HeldBootHand : CanFdBootHand {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, go = false;
    wv::Status transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> frame) override {
        if (frame.size() >= 4 && frame[0] == 0xF2 && frame[1] == 0 && frame[2] == 0 && frame[3] == 120) {
            std::unique_lock lk(m);
            held = true;
            cv.notify_all();
            cv.wait(lk, [&] { return go; });
        }
        return CanFdBootHand::transmit(slave, can_id, frame);
    }
};

}  // namespace

// A receive callable that fails in the middle of the update ends it Aborted with the callable's
// error, and the slave takes a new start.
TEST(DfuCanFd, AFailingReceiveCallableEndsTheUpdateAborted) {
    FailingReceiveHand hand(120);
    TempFirmware fw(300);
    Reports rep;
    auto st = start(hand, 161, fw.path, rep);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("bus off"), std::string::npos) << st.error().message;
    EXPECT_EQ(rep.state_list().back(), DfuState::Aborted);
    EXPECT_EQ(entry_state(161), DfuState::Aborted);
    hand.failing = false;
    hand.fail_at = ~0u;
    Reports again;
    ASSERT_TRUE(start(hand, 161, fw.path, again));
    EXPECT_EQ(again.state_list().back(), DfuState::Completed);
}

// The update over CAN FD holds the client's bus from its start to its end: another call on the
// same client, made while the update is held in the middle, reaches the bus only after the
// update has ended.
TEST(DfuCanFd, TheUpdateHoldsTheBusUntilItEnds) {
    HeldBootHand hand;
    TempFirmware fw(300);
    Reports rep;
    auto update = std::async(std::launch::async, [&] { return start(hand, 162, fw.path, rep); });
    {
        std::unique_lock lk(hand.m);
        ASSERT_TRUE(hand.cv.wait_for(lk, std::chrono::seconds(10), [&] { return hand.held; }));
    }
    auto other = std::async(std::launch::async,
                            [&] { return run_sync(wv::zelto::api::set_led_enabled(hand.ctx, 162, true)); });
    // Long enough for a call with the bus free to have reached the hand many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hand.writes().size(), 1u) << "another call reached the bus in the middle of the update";
    {
        std::lock_guard lk(hand.m);
        hand.go = true;
    }
    hand.cv.notify_all();
    auto st = update.get();
    ASSERT_TRUE(st) << st.error().message;
    auto o = other.get();
    ASSERT_TRUE(o) << o.error().message;
    const auto writes = hand.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (Req{6, 900, {1}}));
    EXPECT_EQ(writes[1], (Req{6, 904, {1}}));
    EXPECT_EQ(hand.boot.commands().back()[0], 0xF3);
    EXPECT_EQ(rep.state_list().back(), DfuState::Completed);
}

}  // namespace test_dfu_canfd

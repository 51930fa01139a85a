// The start of the message-protocol update: refusals before the hand is touched, the firmware
// type without Modbus registers, and a CAN FD client.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_dfu_support.hpp"
#include "zelto/api/dfu.hpp"

using wv::zelto::DfuState;
using namespace wvtest;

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

// The start of the message-protocol update: refusals before the hand is touched, and the firmware
// type without Modbus registers.
#include <gtest/gtest.h>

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
    TempFirmware fw(600);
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
    EXPECT_TRUE(none.state_list().empty());
    EXPECT_EQ(entry_state(41), DfuState::Idle);

    // Not a Modbus firmware: a fatal failure after Starting, the hand never written.
    Reports rep;
    auto st = start(41, fw.path, rep);
    wv::zelto::ZeltoConfig::reset_for_testing();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is_fatal());
    EXPECT_EQ(st.error().message, "assertion failed: Self::is_modbus()");
    EXPECT_EQ(rep.state_list(), (std::vector{DfuState::Starting}));
    EXPECT_TRUE(slave.requests().empty());
    EXPECT_EQ(entry_state(41), DfuState::Starting);
}

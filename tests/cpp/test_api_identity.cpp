/*
 * Runs the identity queries (SKU, serial number, firmware version, serial-port and CAN settings)
 * against a fake slave reached through a serial context. Each test builds a Hand that resets the
 * process-wide ZeltoConfig, opens the context and loads slave 1's registers, then drives
 * operations to completion with run_sync. It checks decoded values, error texts, fatality, log
 * lines and the exact requests the fake saw. Tests that count requests run inside
 * until_served_in_time rounds watched by LateWatch, so a round in which the fake answered late
 * does not decide the outcome. The concurrency tests also show that one operation's reads are
 * never interleaved with another's.
 */
#include <gtest/gtest.h>

#include <future>

#include "modbus/modbus_ctx.hpp"
#include "test_modbus_support.hpp"
#include "test_rounds.hpp"
#include "zelto/api/identity.hpp"
#include "zelto/config.hpp"

namespace test_api_identity {

using namespace wvtest;
using namespace wv::zelto;
using wv::log::Level;
using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;

namespace {

// Test fixture for one hand. Word 901 = 0x0102 decodes by its low byte to MediumLeft. 1000 =
// 0x0103 gives slave id 3. 1001 = 2 gives Baud19200. 1002 = 10 gives Baud5Mbps on V2. The
// destructor resets the config again, so no firmware choice leaks into the next test.
struct Hand {
    FakeSlave slave;
    SharedModbusCtx ctx;
    explicit Hand(std::optional<ZeltoFirmwareType> fw = std::nullopt) {
        ZeltoConfig::reset_for_testing();
        // Without a firmware the config is only reset. The tests below show that the Modbus reads
        // then pass their gates. The result of init is discarded here.
        if (fw) (void)ZeltoConfig::init(*fw, ZeltoProtocolType::Modbus, 1024);
        // value() assumes the port opens; the context is shared so several operations can use it
        // at once.
        ctx = SharedModbusCtx(ModbusCtx::open_serial(slave.slave_path(), 115200).value());
        slave.set_holding(1, 901, {0x0102});
        slave.set_input_text(1, 3010, "ZH-2024-0001");
        slave.set_input_text(1, 3000, "V1.2.3");
        slave.set_holding(1, 1000, {0x0103});
        slave.set_holding(1, 1001, {2});
        slave.set_holding(1, 1002, {10});
    }
    ~Hand() { ZeltoConfig::reset_for_testing(); }
};

}  // namespace

TEST(ApiIdentity, QueriesReturnTheHandsValues) {
    Hand h;
    CaptureSink sink;
    auto info = run_sync(api::get_device_info(h.ctx, 1));
    ASSERT_TRUE(info) << info.error().message;
    // The SKU comes from the low byte only, so the 0x01 in the high byte is ignored.
    EXPECT_EQ(info->sku_type, SkuType::MediumLeft);  // low byte of 0x0102
    EXPECT_EQ(info->serial_number, "ZH-2024-0001");
    EXPECT_EQ(info->firmware_version, "V1.2.3");
    auto dbg = sink.messages(Level::Debug);
    ASSERT_EQ(dbg.size(), 5u);
    EXPECT_EQ(dbg[0], "slave[1] get_device_info...");
    EXPECT_EQ(dbg[1], "sku: 258");
    EXPECT_EQ(dbg[4],
              "DeviceInfo: {\"sku_type\":\"MediumLeft\",\"serial_number\":\"ZH-2024-0001\",\"firmware_version\":\"V1.2.3\"}");
    EXPECT_EQ(run_sync(api::get_device_sn(h.ctx, 1)).value(), "ZH-2024-0001");
    EXPECT_EQ(run_sync(api::get_device_fw_version(h.ctx, 1)).value(), "V1.2.3");
    EXPECT_EQ(run_sync(api::get_sku_type(h.ctx, 1)).value(), SkuType::MediumLeft);
    auto cfg = run_sync(api::get_serialport_cfg(h.ctx, 1)).value();
    // Slave id 3 is the low byte of 0x0103, and baud code 2 decodes to Baud19200.
    EXPECT_EQ(cfg.slave_id, 3);
    EXPECT_EQ(cfg.baudrate, Baudrate::Baud19200);
    EXPECT_EQ(run_sync(api::get_serialport_baudrate(h.ctx, 1)).value(), Baudrate::Baud19200);
}

TEST(ApiIdentity, EmptySerialNumberStopsDeviceInfoBeforeFirmwareRead) {
    // Exact request counts: a round whose fake or link was held up (and was asked again) runs again.
    until_served_in_time(kRounds, [&](Round& round) {
        Hand h;
        LateWatch watch{round, h.slave};
        CaptureSink sink;
        // Ten zero registers read back as an empty serial number. get_serialport_cfg never sees
        // these, but get_device_info treats the empty string as an error.
        h.slave.set_input(1, 3010, std::vector<uint16_t>(10, 0));
        EXPECT_EQ(run_sync(api::get_device_sn(h.ctx, 1)).value(), "");
        // Clearing leaves only the info call's requests. Two are expected, the SKU read and the
        // serial read, because an empty serial number ends the call before the firmware version is
        // read.
        h.slave.clear_requests();
        auto r = run_sync(api::get_device_info(h.ctx, 1));
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().is_fatal());
        EXPECT_EQ(r.error().message, "Error getting device info: SN is empty");
        EXPECT_EQ(h.slave.requests().size(), 2u);
        // The non-fatal failure is logged once at Info, with the same text, under the
        // modbus_client target.
        auto info = sink.at(Level::Info);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].target, "wv_zelto_sdk::python::zelto::modbus_client");
        EXPECT_EQ(info[0].message, "Error getting device info: SN is empty");
    });
}

TEST(ApiIdentity, EnumerationOutOfRangeIsFatalAndStopsTheReads) {
    // Exact request counts: a round whose fake answered too late (and was asked again) runs again.
    until_served_in_time(kRounds, [&](Round& round) {
        Hand h;
        LateWatch watch{round, h.slave};
        CaptureSink sink;
        // 5 is no SkuType member. The conversion fails fatally right after the first read, so
        // neither text is read, and unlike the empty serial number nothing is logged at Info.
        h.slave.set_holding(1, 901, {5});
        auto r = run_sync(api::get_device_info(h.ctx, 1));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_fatal());
        EXPECT_EQ(r.error().message, "Invalid value for enum SkuType");
        EXPECT_EQ(h.slave.requests().size(), 1u);
        EXPECT_TRUE(sink.messages(Level::Info).empty());
        // 7 is no Baudrate member. get_serialport_cfg still reads both 1000 and 1001 before either
        // conversion runs.
        h.slave.set_holding(1, 1001, {7});
        h.slave.clear_requests();
        auto c = run_sync(api::get_serialport_cfg(h.ctx, 1));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "Invalid value for enum Baudrate");
        EXPECT_EQ(h.slave.requests().size(), 2u);  // both registers read before converting
    });
}

TEST(ApiIdentity, GatesFailWithoutTraffic) {
    {
        // The protobuf firmware fails the Modbus gate before any request is sent. The gate's text
        // and fatality come from the assertion, not from the bus.
        Hand h(ZeltoFirmwareType::RS485Protobuf);
        auto r = run_sync(api::get_device_info(h.ctx, 1));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_fatal());
        EXPECT_EQ(r.error().message, "assertion failed: Self::is_modbus()");
        auto c = run_sync(api::get_canfd_baudrate(h.ctx, 1));
        // get_canfd_baudrate has a stricter gate that asks for Modbus V2.
        EXPECT_EQ(c.error().message, "assertion failed: Self::is_modbus_v2()");
        EXPECT_TRUE(h.slave.requests().empty());
        // The context stays open after gate failures.
        EXPECT_FALSE(h.ctx.unsafe_get() == nullptr);
        // The lock was released: the next operation gets it at once.
        EXPECT_FALSE(run_sync(api::get_sku_type(h.ctx, 1)));
    }
    {
        Hand h(ZeltoFirmwareType::V2Basic);
        // On V2 the CAN-FD rate is read from 1002: 10 decodes to Baud5Mbps, while 11 is no member
        // and fails.
        EXPECT_EQ(run_sync(api::get_canfd_baudrate(h.ctx, 1)).value(), BaudrateCAN::Baud5Mbps);
        h.slave.set_holding(1, 1002, {11});
        EXPECT_EQ(run_sync(api::get_canfd_baudrate(h.ctx, 1)).error().message, "Invalid value for enum BaudrateCAN");
    }
}

TEST(ApiIdentity, SilentHandErrorTexts) {
    Hand h;
    // The fake never answers, so each read gives up after three attempts. The SKU sentence puts
    // "Failed, " before the bus text and the serial-number sentence does not, so each operation's
    // wording has to be matched separately.
    h.slave.always({Fault::Silence});
    EXPECT_EQ(run_sync(api::get_sku_type(h.ctx, 1)).error().message,
              "Error getting sku type: Failed, slave[1] read_holding_registers(address: 901, count: 1) failed after 3 "
              "attempts");
    EXPECT_EQ(run_sync(api::get_device_sn(h.ctx, 1)).error().message,
              "Error getting device sn: slave[1] read_input_registers(address: 3010, count: 10) failed after 3 "
              "attempts");
}

TEST(ApiIdentity, ConcurrentQueriesNeverInterleave) {
    // Exact request counts: a round whose fake answered too late (and was asked again) runs again.
    until_served_in_time(kRounds, [&](Round& round) {
        Hand h;
        LateWatch watch{round, h.slave};
        // Four threads start get_device_info at once on the same shared context.
        std::vector<std::future<void>> done;
        std::atomic<int> ok{0};
        for (int i = 0; i < 4; ++i)
            done.push_back(std::async(std::launch::async, [&] {
                if (run_sync(api::get_device_info(h.ctx, 1))) ++ok;
            }));
        for (auto& d : done) d.wait();
        EXPECT_EQ(ok.load(), 4);
        auto reqs = h.slave.requests();
        // Four operations times three reads each make twelve requests.
        ASSERT_EQ(reqs.size(), 12u);
        // Every operation's three reads run back to back: 901, 3010, 3000.
        for (size_t i = 0; i < reqs.size(); i += 3) {
            // bytes[1] of a request frame is the function code (3, read holding registers, for
            // 901) and bytes[3] is the address's low byte. Each triplet must therefore be 901,
            // 3010 and 3000 in a row; any interleaving would break the pattern at some step of 3.
            EXPECT_EQ(reqs[i].bytes[1], 3);
            EXPECT_EQ(reqs[i + 1].bytes[3], 3010 & 0xFF);
            EXPECT_EQ(reqs[i + 2].bytes[3], 3000 & 0xFF);
        }
    });
}

// A serial number and a firmware version that fill all ten registers (twenty characters, no NUL
// at the end) come back whole, through the device info and through their own reads.
TEST(ApiIdentity, TextsOfFullLengthAreReadWhole) {
    Hand h;
    const std::string sn = "ZH-2024-0001-ABCDEFG";
    const std::string fw = "V2.10.03-build-12345";
    // Both texts are exactly 20 bytes, the full ten registers, so decoding cannot rely on a
    // terminating zero.
    ASSERT_EQ(sn.size(), 20u);
    ASSERT_EQ(fw.size(), 20u);
    h.slave.set_input_text(1, 3010, sn);
    h.slave.set_input_text(1, 3000, fw);
    auto info = run_sync(api::get_device_info(h.ctx, 1));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->serial_number, sn);
    EXPECT_EQ(info->firmware_version, fw);
    EXPECT_EQ(run_sync(api::get_device_sn(h.ctx, 1)).value(), sn);
    EXPECT_EQ(run_sync(api::get_device_fw_version(h.ctx, 1)).value(), fw);
}

// A one-read operation holds the bus until its reply is in: a second operation, asked while the
// first one's reply is still due (the hand answers it 25 ms late), sends its request only after
// that reply has come.
TEST(ApiIdentity, AnOperationHoldsTheBusUntilItsReplyIsIn) {
    until_served_in_time(kRounds, [&](Round& round) {
        Hand h;
        LateWatch watch{round, h.slave};
        // The fake answers the first request 25 ms late and the following ones on time.
        h.slave.script({{Fault::Late, 25}});
        auto first = std::async(std::launch::async, [&] { return run_sync(api::get_sku_type(h.ctx, 1)); });
        // Waiting until the first request is on the bus makes sure the second operation starts
        // while that reply is still due.
        ASSERT_TRUE(wait_until([&] { return h.slave.requests().size() == 1; }));
        auto second = std::async(std::launch::async, [&] { return run_sync(api::get_device_fw_version(h.ctx, 1)); });
        auto a = first.get();
        auto b = second.get();
        ASSERT_TRUE(a) << a.error().message;
        ASSERT_TRUE(b) << b.error().message;
        EXPECT_EQ(*a, SkuType::MediumLeft);
        EXPECT_EQ(*b, "V1.2.3");
        const auto reqs = h.slave.requests();
        const auto late = h.slave.late_writes();
        ASSERT_EQ(reqs.size(), 2u);
        ASSERT_EQ(late.size(), 1u);
        // late_writes pairs each late reply with a time in its second member. The second request's
        // timestamp must be no earlier than the time the late reply was written.
        EXPECT_GE(reqs[1].at, late[0].second) << "the second request went out while the first reply was still due";
    });
}

}  // namespace test_api_identity

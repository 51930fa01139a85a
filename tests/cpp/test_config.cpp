/*
 * Tests of the process-wide Zelto configuration. The first read of `global_config()` or of any
 * `is_*` predicate fixes the values in force: either those set by an earlier `init`, or the
 * V1Touch/Modbus defaults, with a single warning. After that, an `init` succeeds only if it
 * repeats those values; any other triple is rejected with a fatal error that names it. The fixture
 * resets this shared state around each test, so tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_modbus_support.hpp"
#include "zelto/config.hpp"
#include "zelto/enums.hpp"

namespace test_config {

using namespace wv::zelto;

// The reset runs both before and after each test, so no test starts with values fixed by another.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ZeltoConfig::reset_for_testing(); }
    void TearDown() override { ZeltoConfig::reset_for_testing(); }
};

// With no init, the defaults make the Modbus and V1 predicates true, while the V2 assertion fails
// with a message naming the predicate it checked.
TEST_F(ConfigTest, DefaultsWithoutInit) {
    EXPECT_EQ(global_config().fw_type, ZeltoFirmwareType::V1Touch);
    EXPECT_EQ(global_config().protocol_type, ZeltoProtocolType::Modbus);
    EXPECT_TRUE(ZeltoConfig::is_modbus());
    EXPECT_TRUE(ZeltoConfig::is_modbus_v1());
    EXPECT_TRUE(ZeltoConfig::is_v1_touch());
    EXPECT_FALSE(ZeltoConfig::is_modbus_v2());
    EXPECT_EQ(ZeltoConfig::assert_modbus_v2().error().message, "assertion failed: Self::is_modbus_v2()");
}

// The read that fixes the defaults says so once, from however many threads the first reads come;
// a configured process says nothing.
TEST_F(ConfigTest, DefaultsFixedWithoutInitAreSaidOnce) {
    const std::string warn = "init_config was not called before the first hand call: using fw_type V1Touch, protocol Modbus";
    // Both cases run inside one test, and the fixture resets only around the whole test, so each
    // round resets again before its own reads.
    for (const bool configure : {false, true}) {
        SCOPED_TRACE(configure ? "configured" : "defaults");
        ZeltoConfig::reset_for_testing();
        if (configure) {
            ASSERT_TRUE(ZeltoConfig::init(ZeltoFirmwareType::V1Touch, ZeltoProtocolType::Modbus, 1024));
        }
        // The sink exists before any reader starts, so it catches the warning whichever thread
        // fixes the defaults.
        wvtest::CaptureSink sink;
        std::vector<std::thread> readers;
        // Four threads make 100 reads each, 400 in all, yet the defaults case expects exactly one
        // warning and the configured case none.
        for (int i = 0; i < 4; ++i)
            readers.emplace_back([] {
                for (int j = 0; j < 100; ++j) (void)ZeltoConfig::is_canfd();
            });
        for (auto& t : readers) t.join();
        EXPECT_EQ(sink.messages(wv::log::Level::Warn), configure ? std::vector<std::string>{} : std::vector{warn});
    }
}

// A second init with a different triple fails as fatal and names the rejected values, while the
// first init's values stay in force.
TEST_F(ConfigTest, SecondInitNamesRejectedTriple) {
    ASSERT_TRUE(ZeltoConfig::init(ZeltoFirmwareType::V2Basic, ZeltoProtocolType::Modbus, 1024));
    auto r = ZeltoConfig::init(ZeltoFirmwareType::V1Basic, ZeltoProtocolType::CanFd, 2048);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_fatal());
    EXPECT_EQ(r.error().message,
              "ZeltoConfig::init must be called before accessing GLOBAL_CONFIG: (V1Basic, CanFd, 2048)");
    EXPECT_EQ(global_config().fw_type, ZeltoFirmwareType::V2Basic);
    EXPECT_TRUE(ZeltoConfig::is_modbus_v2());
}

TEST_F(ConfigTest, InitAfterFirstReadWithOtherValuesFails) {
    (void)global_config();  // an operation ran first: defaults are fixed
    auto r = ZeltoConfig::init(ZeltoFirmwareType::V2Basic, ZeltoProtocolType::Modbus, 1024);
    ASSERT_FALSE(r);
    // The error names both the defaults in force and the rejected triple.
    EXPECT_NE(r.error().message.find("V1Touch"), std::string::npos);
    EXPECT_NE(r.error().message.find("(V2Basic, Modbus, 1024)"), std::string::npos);
    EXPECT_FALSE(ZeltoConfig::is_modbus_v2());
    // Nothing was stored: the values in force would still accept an identical init.
    EXPECT_TRUE(ZeltoConfig::init(ZeltoFirmwareType::V1Touch, ZeltoProtocolType::Modbus, 1024));
}

// Each round, both threads spin on `go` so they start together; which one wins depends on
// scheduling. Either init came first and the reader sees V2Basic, or the read fixed the defaults
// and init failed.
TEST_F(ConfigTest, RacingInitAndFirstReadAgree) {
    for (int round = 0; round < 200; ++round) {
        ZeltoConfig::reset_for_testing();
        std::atomic<bool> go{false};
        // These are plain variables written by the threads; they are read only after both joins,
        // which orders the accesses.
        bool init_ok = false;
        ZeltoFirmwareType seen{};
        std::thread a([&] {
            while (!go) {}
            init_ok = ZeltoConfig::init(ZeltoFirmwareType::V2Basic, ZeltoProtocolType::Modbus, 1024).has_value();
        });
        std::thread b([&] {
            while (!go) {}
            seen = global_config().fw_type;
        });
        go = true;
        a.join();
        b.join();
        // A successful init must be what everybody sees.
        if (init_ok) EXPECT_EQ(seen, ZeltoFirmwareType::V2Basic);
        else EXPECT_EQ(seen, ZeltoFirmwareType::V1Touch);
    }
}

// RS485Protobuf fails the Modbus gates even though Modbus is passed as the protocol.
TEST_F(ConfigTest, RS485ProtobufFailsModbusGate) {
    ASSERT_TRUE(ZeltoConfig::init(ZeltoFirmwareType::RS485Protobuf, ZeltoProtocolType::Modbus, 1024));
    EXPECT_EQ(ZeltoConfig::assert_modbus().error().message, "assertion failed: Self::is_modbus()");
    EXPECT_EQ(ZeltoConfig::assert_modbus_v1().error().message, "assertion failed: Self::is_modbus_v1()");
}

// Values outside an enum are rejected with a message naming that enum. `enum_from_low_byte`
// ignores the high byte: 258 is 0x0102, so only 2 is converted.
TEST(Enums, ConversionAndDebugText) {
    EXPECT_EQ(wv::enum_from<Baudrate>(1).value(), Baudrate::Baud57600);
    EXPECT_EQ(wv::enum_from<Baudrate>(4).error().message, "Invalid value for enum Baudrate");
    EXPECT_EQ(wv::enum_from<ZeltoError>(9).error().message, "Invalid value for enum ZeltoError");
    EXPECT_EQ(wv::enum_from<ActionSequenceId>(7).value(), ActionSequenceId::CustomGesture22);
    EXPECT_EQ(wv::enum_from_low_byte<SkuType>(258).value(), SkuType::MediumLeft);
    EXPECT_EQ(fmt::format("{}", FingerUnitMode::Physical), "Physical");
    EXPECT_EQ(fmt::format("{}", LedMode::Blink0_5Hz), "Blink0_5Hz");
    EXPECT_EQ(BAUDRATE_BPS[static_cast<int>(Baudrate::Baud19200)], 19200u);
}

}  // namespace test_config

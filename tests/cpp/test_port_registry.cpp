// The port registry on its own, below the bus context: links it knows only as RegisteredLink.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "modbus/port_registry.hpp"

namespace test_port_registry {

using namespace std::chrono_literals;
using wv::modbus::RegisteredLink;
using wv::serial::DeviceId;
using Clock = std::chrono::steady_clock;

namespace {

struct FakeLink final : RegisteredLink {
    explicit FakeLink(uint32_t b) : baud(b) {}
    uint32_t baud;
    bool is_closed = false;
    std::optional<Clock::time_point> settled;
    bool closed() const override { return is_closed; }
    uint32_t baud_rate() const override { return baud; }
    void settle_first(Clock::time_point until) override { settled = until; }
};

// The link a registry call gave; a refusal fails the test.
std::shared_ptr<RegisteredLink> given(const wv::Result<std::shared_ptr<RegisteredLink>>& r) {
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : nullptr;
}

// Devices no real port of the process is.
DeviceId fake_device(uint64_t n) { return DeviceId{0xfeedfeedULL, n}; }

}  // namespace

TEST(PortRegistry, OneLinkPerDeviceAndOneRate) {
    using wv::modbus::enter_serial_link;
    using wv::modbus::find_serial_link;
    const auto id = fake_device(1);
    auto first = std::make_shared<FakeLink>(115200);
    EXPECT_EQ(given(find_serial_link(id, "p", 115200)), nullptr);
    EXPECT_EQ(given(enter_serial_link(id, "p", first)), first);

    // Under any name; another rate is refused by the name it was asked under.
    EXPECT_EQ(given(find_serial_link(id, "/dev/other-name", 115200)), first);
    auto other_rate = find_serial_link(id, "q", 57600);
    ASSERT_FALSE(other_rate);
    EXPECT_EQ(other_rate.error().message, "port q is already open at 115200 baud");

    // An open that lost the race gets the link entered first, and its own is not entered.
    auto late = std::make_shared<FakeLink>(115200);
    EXPECT_EQ(given(enter_serial_link(id, "p", late)), first);
    EXPECT_FALSE(enter_serial_link(id, "p", std::make_shared<FakeLink>(9600)));

    // A closed link counts as none; a dropped one too.
    first->is_closed = true;
    EXPECT_EQ(given(find_serial_link(id, "p", 57600)), nullptr);
    EXPECT_EQ(given(enter_serial_link(id, "p", late)), late);
    late.reset();
    EXPECT_EQ(given(find_serial_link(id, "p", 57600)), nullptr);
}

TEST(PortRegistry, AnUpdateHoldsTheDeviceUntilItEnds) {
    const auto id = fake_device(2);
    auto link = std::make_shared<FakeLink>(115200);
    EXPECT_EQ(given(wv::modbus::enter_serial_link(id, "p", link)), link);
    {
        auto hold = wv::modbus::hold_device_for_update(id, "p");
        ASSERT_TRUE(hold);
        EXPECT_TRUE(wv::modbus::device_in_update(id));
        EXPECT_FALSE(wv::modbus::device_in_update(fake_device(3)));
        const std::string busy = "port /dev/x is in use by a firmware update";
        auto find = wv::modbus::find_serial_link(id, "/dev/x", 115200);
        ASSERT_FALSE(find);
        EXPECT_EQ(find.error().message, busy);
        auto enter = wv::modbus::enter_serial_link(id, "/dev/x", std::make_shared<FakeLink>(115200));
        ASSERT_FALSE(enter);
        EXPECT_EQ(enter.error().message, busy);
        auto second = wv::modbus::hold_device_for_update(id, "/dev/x");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message, busy);
    }
    // The hold took the device's entry with it: the old link is forgotten.
    EXPECT_FALSE(wv::modbus::device_in_update(id));
    EXPECT_EQ(given(wv::modbus::find_serial_link(id, "p", 115200)), nullptr);
}

TEST(PortRegistry, TheNextLinkWaitsOutTheUnsettledWindow) {
    const auto id = fake_device(4);
    const auto later = Clock::now() + 1h;
    wv::modbus::note_unsettled(id, later);
    wv::modbus::note_unsettled(id, Clock::now());  // an earlier window does not shorten it
    auto link = std::make_shared<FakeLink>(115200);
    EXPECT_EQ(given(wv::modbus::enter_serial_link(id, "p", link)), link);
    ASSERT_TRUE(link->settled.has_value());
    EXPECT_EQ(*link->settled, later);

    // A window that has passed is not waited for.
    const auto other = fake_device(5);
    wv::modbus::note_unsettled(other, Clock::now() - 1s);
    auto fresh = std::make_shared<FakeLink>(115200);
    EXPECT_EQ(given(wv::modbus::enter_serial_link(other, "p", fresh)), fresh);
    EXPECT_FALSE(fresh->settled.has_value());
}

}  // namespace test_port_registry

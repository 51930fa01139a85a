// The port registry on its own, below the bus context: links it knows only as RegisteredLink.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "modbus/port_registry.hpp"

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

// Devices no real port of the process is.
DeviceId fake_device(uint64_t n) { return DeviceId{0xfeedfeedULL, n}; }

}  // namespace

TEST(PortRegistry, OneLinkPerDeviceAndOneRate) {
    const auto id = fake_device(1);
    auto first = std::make_shared<FakeLink>(115200);
    auto none = wv::modbus::find_serial_link(id, "p", 115200);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    auto entered = wv::modbus::enter_serial_link(id, "p", first);
    ASSERT_TRUE(entered);
    EXPECT_EQ(*entered, first);

    // Under any name; another rate is refused by the name it was asked under.
    auto found = wv::modbus::find_serial_link(id, "/dev/other-name", 115200);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, first);
    auto other_rate = wv::modbus::find_serial_link(id, "q", 57600);
    ASSERT_FALSE(other_rate);
    EXPECT_EQ(other_rate.error().message, "port q is already open at 115200 baud");

    // An open that lost the race gets the link entered first, and its own is not entered.
    auto late = std::make_shared<FakeLink>(115200);
    auto won = wv::modbus::enter_serial_link(id, "p", late);
    ASSERT_TRUE(won);
    EXPECT_EQ(*won, first);
    auto late_other_rate = wv::modbus::enter_serial_link(id, "p", std::make_shared<FakeLink>(9600));
    ASSERT_FALSE(late_other_rate);

    // A closed link counts as none; a dropped one too.
    first->is_closed = true;
    auto after_close = wv::modbus::find_serial_link(id, "p", 57600);
    ASSERT_TRUE(after_close);
    EXPECT_EQ(*after_close, nullptr);
    auto next = wv::modbus::enter_serial_link(id, "p", late);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, late);
    late.reset();
    next->reset();
    auto after_drop = wv::modbus::find_serial_link(id, "p", 57600);
    ASSERT_TRUE(after_drop);
    EXPECT_EQ(*after_drop, nullptr);
}

TEST(PortRegistry, AnUpdateHoldsTheDeviceUntilItEnds) {
    const auto id = fake_device(2);
    auto link = std::make_shared<FakeLink>(115200);
    ASSERT_TRUE(wv::modbus::enter_serial_link(id, "p", link));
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
    auto find = wv::modbus::find_serial_link(id, "p", 115200);
    ASSERT_TRUE(find);
    EXPECT_EQ(*find, nullptr);
}

TEST(PortRegistry, TheNextLinkWaitsOutTheUnsettledWindow) {
    const auto id = fake_device(4);
    const auto later = Clock::now() + 1h;
    wv::modbus::note_unsettled(id, later);
    wv::modbus::note_unsettled(id, Clock::now());  // an earlier window does not shorten it
    auto link = std::make_shared<FakeLink>(115200);
    ASSERT_TRUE(wv::modbus::enter_serial_link(id, "p", link));
    ASSERT_TRUE(link->settled.has_value());
    EXPECT_EQ(*link->settled, later);

    // A window that has passed is not waited for.
    const auto other = fake_device(5);
    wv::modbus::note_unsettled(other, Clock::now() - 1s);
    auto fresh = std::make_shared<FakeLink>(115200);
    ASSERT_TRUE(wv::modbus::enter_serial_link(other, "p", fresh));
    EXPECT_FALSE(fresh->settled.has_value());
}

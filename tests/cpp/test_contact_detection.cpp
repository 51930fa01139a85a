/*
 * Checks the contact evaluation against worked examples, bit for bit. `evaluate_channel` turns
 * five raw samples of one channel into a force, a sliding magnitude and a state. `ContactDetector`
 * keeps a five-sample window per channel and returns results only on the polls its `interval_cb`
 * cadence selects.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "algo/contact_detection.hpp"

namespace test_contact_detection {

using wv::algo::ChannelSample;
using wv::algo::ContactDetector;
using wv::algo::evaluate_channel;
using wv::algo::ContactState;

namespace {

// Comparing bit patterns lets `EXPECT_EQ` tell apart values that compare equal as floats, such as
// 0.0 and -0.0.
uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// In every example the force is the mean of the five samples divided by 100; for example,
// 10+22+10+22+10 = 74, /5 = 14.8, giving 0.148. The last example, with sliding 0.12 but force
// 0.072, shows that a force below the threshold yields NoContact.
struct WorkedExample {
    std::array<uint16_t, 5> raw;
    float force;
    float sliding;
    ContactState state;
};

// Expected values are the single-precision results, bit for bit. Where the decimal figure is
// not itself the float result, the float is spelled out.
const WorkedExample kExamples[] = {
    {{9, 9, 9, 9, 9}, 0.09f, 0.0f, ContactState::NoContact},
    {{10, 10, 10, 10, 10}, 0.1f, 0.0f, ContactState::Contact},           // force == threshold
    {{10, 22, 10, 22, 10}, 0.148f, 0.12f, ContactState::Contact},        // sliding == threshold
    {{10, 30, 10, 30, 10}, 0.18f, std::nextafter(0.2f, 1.0f), ContactState::ContactSliding},  // 0.2 + 1 ulp
    {{0, 0, 0, 0, 50}, 0.1f, 0.125f, ContactState::ContactSliding},
    {{12, 0, 12, 0, 12}, 0.072f, 0.12f, ContactState::NoContact},
};

// Puts the same value on every channel, for tests where channel differences do not matter.
ChannelSample all_channels(uint16_t v) {
    ChannelSample s{};
    s.fill(v);
    return s;
}

}  // namespace

TEST(ContactDetection, WorkedExamplesBitExact) {
    for (const auto& ex : kExamples) {
        SCOPED_TRACE(::testing::Message() << ex.raw[0] << "," << ex.raw[1] << "," << ex.raw[2] << ","
                                          << ex.raw[3] << "," << ex.raw[4]);
        auto r = evaluate_channel(ex.raw);
        EXPECT_EQ(bits_of(r.force), bits_of(ex.force)) << r.force;
        EXPECT_EQ(bits_of(r.sliding_mag), bits_of(ex.sliding)) << r.sliding_mag;
        EXPECT_EQ(r.state, ex.state);
    }
}

TEST(ContactDetection, WorkedExamplesThroughDetectorOnEveryChannel) {
    // Each channel carries a different worked example, so a channel mix-up shows.
    ContactDetector det(1);
    std::optional<wv::algo::ContactResults> out;
    for (std::size_t poll = 0; poll < 5; ++poll) {
        ChannelSample s{};
        // `ch % 6` cycles the six examples over the channels, and `raw[poll]` feeds each one's
        // samples in order, so after five polls each window holds its channel's example.
        for (std::size_t ch = 0; ch < s.size(); ++ch) s[ch] = kExamples[ch % 6].raw[poll];
        out = det.push(s);
        if (poll < 4) {
            EXPECT_FALSE(out.has_value()) << "poll " << poll;
        }
    }
    ASSERT_TRUE(out.has_value());
    for (std::size_t ch = 0; ch < out->size(); ++ch) {
        const auto& ex = kExamples[ch % 6];
        EXPECT_EQ((*out)[ch].state, ex.state) << "channel " << ch;
        EXPECT_EQ(bits_of((*out)[ch].force), bits_of(ex.force)) << "channel " << ch;
        EXPECT_EQ(bits_of((*out)[ch].sliding_mag), bits_of(ex.sliding)) << "channel " << ch;
    }
}

// In the expected lists, the first result comes at poll 4 + `interval_cb`, and each later result
// comes `interval_cb` polls after the one before.
TEST(ContactDetection, CadenceByIntervalCb) {
    struct Case {
        uint32_t interval_cb;
        std::vector<int> evaluated_polls;  // 1-based poll numbers, first 16 polls
    };
    const Case cases[] = {
        {1, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {3, {7, 10, 13, 16}},
        {10, {14}},
    };
    for (const auto& c : cases) {
        ContactDetector det(c.interval_cb);
        std::vector<int> got;
        for (int poll = 1; poll <= 16; ++poll)
            if (det.push(all_channels(static_cast<uint16_t>(poll)))) got.push_back(poll);
        EXPECT_EQ(got, c.evaluated_polls) << "interval_cb " << c.interval_cb;
    }
}

TEST(ContactDetection, WindowKeepsTheLastFiveSamples) {
    ContactDetector det(1);
    // Six polls: 1000 first, then five 10s. The 1000 has left the window by the sixth poll.
    det.push(all_channels(1000));
    for (int i = 0; i < 4; ++i) det.push(all_channels(10));
    auto out = det.push(all_channels(10));
    ASSERT_TRUE(out.has_value());
    // After six pushes the window still holds five samples. A force of exactly 0.1 and a sliding
    // value of zero show that the 1000 has left it.
    EXPECT_EQ(det.window_size(), 5u);
    EXPECT_EQ(bits_of((*out)[0].force), bits_of(0.1f));
    EXPECT_EQ((*out)[0].sliding_mag, 0.0f);
}

// Seven polls with interval 0 give three results, the same as interval 1 gives (polls 5, 6 and 7).
TEST(ContactDetection, ZeroIntervalNeverDivides) {
    ContactDetector det(0);
    int evaluated = 0;
    for (int i = 0; i < 7; ++i)
        if (det.push(all_channels(10))) ++evaluated;
    EXPECT_EQ(evaluated, 3);
}

}  // namespace test_contact_detection

#pragma once
// Contact detection over the touch sensors' normal forces: a sliding window of the last five
// polls turns each of thirteen force channels into a contact state, a mean force and a sliding
// magnitude. Pure arithmetic, single precision throughout, so results match bit for bit whatever
// the platform's wider float evaluation would give.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "algo/contact_state.hpp"

namespace wv::algo {

inline constexpr std::size_t CONTACT_WINDOW = 5;
inline constexpr float CONTACT_FORCE_THRESHOLD = 0.1f;
inline constexpr float SLIDING_THRESHOLD = 0.12f;
inline constexpr std::size_t CONTACT_CHANNELS = 13;

// The thirteen raw normal-force values of one poll, in channel order.
using ChannelSample = std::array<uint16_t, CONTACT_CHANNELS>;

struct ChannelResult {
    ContactState state;
    float force;
    float sliding_mag;
};
using ContactResults = std::array<ChannelResult, CONTACT_CHANNELS>;

// One channel's evaluation over a full window of raw values, oldest first.
ChannelResult evaluate_channel(std::span<const uint16_t, CONTACT_WINDOW> raw);

class ContactDetector {
public:
    // interval_cb: evaluate on every interval_cb-th counted poll; must be at least 1 (the stream
    // refuses 0 before it starts; here 0 is treated as 1 so the detector can never divide by it).
    explicit ContactDetector(uint32_t interval_cb) : interval_cb_(interval_cb == 0 ? 1 : interval_cb) {}

    // Adds one poll; returns the thirteen results when this poll is due for evaluation.
    std::optional<ContactResults> push(const ChannelSample& sample);

    std::size_t window_size() const { return window_.size(); }
    uint32_t counter() const { return counter_; }

private:
    std::deque<ChannelSample> window_;
    uint32_t counter_ = 0;
    uint32_t interval_cb_;
};

}  // namespace wv::algo

/*
 * Turns a full window of raw force polls into contact results: evaluate_channel scales values by
 * 1/100, averages them into a force and averages absolute step differences into a sliding
 * magnitude; ContactDetector::push keeps the last five polls and evaluates all thirteen channels
 * on due polls.
 */
#include "algo/contact_detection.hpp"

#include <cmath>

namespace wv::algo {

ChannelResult evaluate_channel(std::span<const uint16_t, CONTACT_WINDOW> raw) {
    std::array<float, CONTACT_WINDOW> v{};
    for (std::size_t i = 0; i < CONTACT_WINDOW; ++i) v[i] = static_cast<float>(raw[i]) / 100.0f;

    float sum = 0.0f;
    for (float x : v) sum = sum + x;
    const float force = sum / static_cast<float>(CONTACT_WINDOW);

    float diffs = 0.0f;
    for (std::size_t i = 1; i < CONTACT_WINDOW; ++i) diffs = diffs + std::fabs(v[i] - v[i - 1]);
    const float sliding = diffs / static_cast<float>(CONTACT_WINDOW - 1);

    ContactState state;
    // Low force wins over sliding: raw values of 5 give force 0.05, so NoContact whatever the
    // sliding.
    if (force < CONTACT_FORCE_THRESHOLD)
        state = ContactState::NoContact;
    else if (sliding > SLIDING_THRESHOLD)
        state = ContactState::ContactSliding;
    else
        state = ContactState::Contact;
    return ChannelResult{state, force, sliding};
}

std::optional<ContactResults> ContactDetector::push(const ChannelSample& sample) {
    window_.push_back(sample);
    if (window_.size() > CONTACT_WINDOW) window_.pop_front();
    if (window_.size() < CONTACT_WINDOW) return std::nullopt;

    // Counting starts once the window is full: with interval_cb 2, the sixth and eighth polls
    // evaluate, the fifth does not.
    counter_ = counter_ + 1;  // unsigned: wraps from 2^32-1 to 0
    if (counter_ % interval_cb_ != 0) return std::nullopt;

    ContactResults out{};
    for (std::size_t ch = 0; ch < CONTACT_CHANNELS; ++ch) {
        std::array<uint16_t, CONTACT_WINDOW> raw{};
        for (std::size_t i = 0; i < CONTACT_WINDOW; ++i) raw[i] = window_[i][ch];
        out[ch] = evaluate_channel(raw);
    }
    return out;
}

}  // namespace wv::algo

#pragma once
// The four process-wide kit sample buffers. Each keeps full copies of decoded sample parts in
// arrival order behind its own mutex, bounded by its own record limit (its own mutex too; lock
// order: buffer, then its limit; never two buffers at once). Records from every device and parser
// of the process share them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

#include "generated/qab_proto.hpp"

namespace wv::qab {

inline constexpr size_t DEFAULT_BUFFER_LEN = 1000;

template <class T>
class SampleBuffer {
public:
    // Appends a copy and trims the oldest records down to the limit read now. A limit lowered
    // since the last append takes effect here.
    void append(T record) {
        std::lock_guard lk(m_);
        records_.push_back(std::move(record));
        const size_t lim = limit();
        if (records_.size() > lim) records_.erase(records_.begin(), records_.end() - static_cast<std::ptrdiff_t>(lim));
    }

    // The newest min(n, size) records, oldest of them first, removed from the buffer; with
    // `clean` every older record is dropped as well. Only the taken records are copied.
    std::vector<T> take(uint64_t n, bool clean) {
        std::vector<T> out;
        std::lock_guard lk(m_);
        const size_t len = records_.size();
        const size_t count = static_cast<size_t>(std::min<uint64_t>(n, len));
        const auto start = records_.begin() + static_cast<std::ptrdiff_t>(len - count);
        out.assign(std::make_move_iterator(start), std::make_move_iterator(records_.end()));
        records_.erase(clean ? records_.begin() : start, records_.end());
        return out;
    }

    void clear() {
        std::lock_guard lk(m_);
        records_.clear();
    }

    size_t size() const {
        std::lock_guard lk(m_);
        return records_.size();
    }

    void set_limit(size_t n) {
        std::lock_guard lk(limit_m_);
        limit_ = n;
    }

    size_t limit() const {
        std::lock_guard lk(limit_m_);
        return limit_;
    }

private:
    mutable std::mutex m_;
    std::vector<T> records_;
    mutable std::mutex limit_m_;
    size_t limit_ = DEFAULT_BUFFER_LEN;
};

// Created on first use and never destroyed: runtime threads may still append while the process
// exits.
SampleBuffer<qab_proto::AfeData>& AFE_BUFFER();
SampleBuffer<qab_proto::ImuData>& IMU_BUFFER();
SampleBuffer<qab_proto::MagData>& MAG_BUFFER();
SampleBuffer<qab_proto::FlexData>& FLEX_BUFFER();

// Appends the sample parts a sensor message carries (afe, imu, mag, flex, in that order), each to
// its own buffer. True when at least one was present.
bool buffer_sensor_samples(const qab_proto::SensorApp& msg);

// Rows handed to Python, one per record.
// [seq_num as signed 16-bit, magnetometer x, y, z, ...]
std::vector<int16_t> mag_row(const qab_proto::MagData& r);
// [seq_num as signed 16-bit, accelerometer samples..., gyroscope samples...]
std::vector<int16_t> imu_row(const qab_proto::ImuData& r);
// [seq_num, lead_off_bits, microvolts of every channel byte string joined...]
std::vector<double> afe_row(const qab_proto::AfeData& r);
// [seq_num, flex samples channel by channel...]
std::vector<double> flex_row(const qab_proto::FlexData& r);

}  // namespace wv::qab

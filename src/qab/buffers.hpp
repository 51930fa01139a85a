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

#include "protobuf/qab_proto.hpp"

namespace wv::qab {

inline constexpr size_t DEFAULT_BUFFER_LEN = 1000;

template <class T>
class SampleBuffer {
public:
    // Appends a copy and trims the oldest records down to the limit read now. A limit lowered
    // since the last append takes effect here. The records live in a ring: once the buffer is
    // full an append replaces the oldest record in place (copied over it, reusing its storage)
    // instead of moving the others down.
    void append(const T& record) {
        std::lock_guard lk(m_);
        const size_t lim = limit();
        if (count_ > 0 && lim <= count_) {
            // At (or over) the limit: the oldest record goes, and its storage takes the new one.
            const size_t tail = (head_ + count_) % ring_.size();
            if (tail != head_) ring_[tail] = std::move(ring_[head_]);
            ring_[tail] = record;
            head_ = (head_ + 1) % ring_.size();
        } else {
            if (count_ == ring_.size()) grow();
            ring_[(head_ + count_) % ring_.size()] = record;
            ++count_;
        }
        while (count_ > lim) drop_oldest();
    }

    // The newest min(n, size) records, oldest of them first, removed from the buffer; with
    // `clean` every older record is dropped as well. Only the taken records are copied.
    std::vector<T> take(uint64_t n, bool clean) {
        std::vector<T> out;
        std::lock_guard lk(m_);
        const size_t count = static_cast<size_t>(std::min<uint64_t>(n, count_));
        out.reserve(count);
        for (size_t i = count_ - count; i < count_; ++i) out.push_back(std::move(at(i)));
        count_ -= count;
        for (size_t i = 0; i < count; ++i) at(count_ + i) = T{};
        if (clean) reset();
        return out;
    }

    void clear() {
        std::lock_guard lk(m_);
        reset();
    }

    size_t size() const {
        std::lock_guard lk(m_);
        return count_;
    }

    void set_limit(size_t n) {
        std::lock_guard lk(limit_m_);
        limit_ = n;
    }

    size_t limit() const {
        std::lock_guard lk(limit_m_);
        return limit_;
    }

    // Around fork(): both mutexes are held while the process is copied, so that the child finds
    // them free and the records whole (a serial reader appends without the interpreter lock).
    void lock_for_fork() {
        m_.lock();
        limit_m_.lock();
    }
    void unlock_after_fork() {
        limit_m_.unlock();
        m_.unlock();
    }

private:
    T& at(size_t i) { return ring_[(head_ + i) % ring_.size()]; }

    void drop_oldest() {
        ring_[head_] = T{};
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }

    // Doubles the ring, laying the records out oldest first.
    void grow() {
        std::vector<T> bigger(std::max<size_t>(16, ring_.size() * 2));
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(at(i));
        ring_ = std::move(bigger);
        head_ = 0;
    }

    void reset() {
        ring_.clear();
        head_ = 0;
        count_ = 0;
    }

    mutable std::mutex m_;
    std::vector<T> ring_;  // records (head_ + i) % size for i < count_, oldest first
    size_t head_ = 0;
    size_t count_ = 0;
    mutable std::mutex limit_m_;
    size_t limit_ = DEFAULT_BUFFER_LEN;
};

// Created on first use and never destroyed: runtime threads may still append while the process
// exits. Each is held around fork() (pthread_atfork), one after the other; nothing else takes
// two of them, so that cannot deadlock.
SampleBuffer<qab_proto::AfeData>& AFE_BUFFER();
SampleBuffer<qab_proto::ImuData>& IMU_BUFFER();
SampleBuffer<qab_proto::MagData>& MAG_BUFFER();
SampleBuffer<qab_proto::FlexData>& FLEX_BUFFER();

// Appends the sample parts a sensor message carries (afe, imu, mag, flex, in that order), each to
// its own buffer. True when at least one was present.
bool buffer_sensor_samples(const qab_proto::SensorApp& msg);
// Whether it carries one of them.
inline bool has_sensor_samples(const qab_proto::SensorApp& msg) {
    return msg.afe_data || msg.imu_data || msg.mag_data || msg.flex_data;
}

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

/*
 * Defines the four process-wide sample buffers, fills them from sensor messages, and turns each
 * record into the numeric row handed to Python. A pthread_atfork registration locks all four
 * buffers before fork and unlocks them afterwards, in both parent and child. Each row builder puts
 * the sequence number first and the decoded samples after it.
 */
#include "qab/buffers.hpp"

#include <pthread.h>

#include "data_handler/afe_handler.hpp"

namespace wv::qab {
namespace {
void lock_buffers_for_fork() {
    AFE_BUFFER().lock_for_fork();
    IMU_BUFFER().lock_for_fork();
    MAG_BUFFER().lock_for_fork();
    FLEX_BUFFER().lock_for_fork();
}

// Unlocks in exactly the reverse of the locking order AFE, IMU, MAG, FLEX.
void unlock_buffers_after_fork() {
    FLEX_BUFFER().unlock_after_fork();
    MAG_BUFFER().unlock_after_fork();
    IMU_BUFFER().unlock_after_fork();
    AFE_BUFFER().unlock_after_fork();
}

// Registered when the module is loaded; the buffers are made at the first fork if not before.
[[maybe_unused]] const bool g_fork_handlers =
    pthread_atfork(&lock_buffers_for_fork, &unlock_buffers_after_fork, &unlock_buffers_after_fork) == 0;
}  // namespace

// Generates one accessor per buffer type. The function-local static pointer is initialised once,
// even when the first calls happen at the same time on several threads.
#define WV_BUFFER_(NAME, T)                     \
    SampleBuffer<T>& NAME() {                   \
        static auto* b = new SampleBuffer<T>(); \
        return *b;                              \
    }
WV_BUFFER_(AFE_BUFFER, qab_proto::AfeData)
WV_BUFFER_(IMU_BUFFER, qab_proto::ImuData)
WV_BUFFER_(MAG_BUFFER, qab_proto::MagData)
WV_BUFFER_(FLEX_BUFFER, qab_proto::FlexData)
#undef WV_BUFFER_

bool buffer_sensor_samples(const qab_proto::SensorApp& msg) {
    // Each present part is appended on its own, so one message may add to several buffers.
    if (msg.afe_data) AFE_BUFFER().append(*msg.afe_data);
    if (msg.imu_data) IMU_BUFFER().append(*msg.imu_data);
    if (msg.mag_data) MAG_BUFFER().append(*msg.mag_data);
    if (msg.flex_data) FLEX_BUFFER().append(*msg.flex_data);
    return has_sensor_samples(msg);
}

namespace {
// Adds up the total size first, so the output is allocated once before the per-channel byte
// strings are copied in order.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out;
    size_t n = 0;
    for (const auto& p : parts) n += p.size();
    out.reserve(n);
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

template <class T, class U>
void append_all(std::vector<T>& out, const std::vector<U>& v) {
    out.insert(out.end(), v.begin(), v.end());
}
}  // namespace

std::vector<int16_t> mag_row(const qab_proto::MagData& r) {
    // seq_num is cut to its low 16 bits and read as signed; for example, 40000 becomes -25536.
    std::vector<int16_t> row{static_cast<int16_t>(static_cast<uint16_t>(r.seq_num))};
    append_all(row, data_handler::parse_xyz_samples(r.mag_raw_data));
    return row;
}

std::vector<int16_t> imu_row(const qab_proto::ImuData& r) {
    std::vector<int16_t> row{static_cast<int16_t>(static_cast<uint16_t>(r.seq_num))};
    append_all(row, data_handler::parse_xyz_samples(r.acc_raw_data));
    append_all(row, data_handler::parse_xyz_samples(r.gyro_raw_data));
    return row;
}

std::vector<double> afe_row(const qab_proto::AfeData& r) {
    // seq_num and lead_off_bits are stored as doubles so that they share one row type with the
    // microvolt samples.
    std::vector<double> row{static_cast<double>(r.seq_num), static_cast<double>(r.lead_off_bits)};
    append_all(row, data_handler::parse_afe_samples(joined(r.channel_adc_value)));
    return row;
}

std::vector<double> flex_row(const qab_proto::FlexData& r) {
    std::vector<double> row{static_cast<double>(r.seq_num)};
    append_all(row, data_handler::parse_flex_samples(joined(r.channel_adc_value)));
    return row;
}

}  // namespace wv::qab

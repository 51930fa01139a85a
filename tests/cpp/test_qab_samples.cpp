// Kit sample decoders, the four sample buffers and the rows taken out of them.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "data_handler/afe_handler.hpp"
#include "qab/buffers.hpp"
#include "test_modbus_support.hpp"

namespace test_qab_samples {

namespace {

using namespace wv;
using wv::log::Level;
using Bytes = std::vector<uint8_t>;

// parse_afe_samples reads each 3-byte group as a big-endian signed 24-bit count and scales it by
// AFE_VOLTS_PER_COUNT times one million. So 0x000001 gives 0.04808, and 0x7FFFFF, which is 8388607
// counts, gives 403333.33.
TEST(QabSampleDecoders, AfeCountsInMicrovolts) {
    EXPECT_EQ(data_handler::AFE_VOLTS_PER_COUNT, 4.8081085850527186e-08);
    struct Case {
        Bytes in;
        double out;
    };
    // 0x800000 is the most negative count, -8388608, and 0xFFFFFF is -1, which shows the sign
    // comes from bit 23.
    const Case cases[] = {
        {{0x7F, 0xFF, 0xFF}, 403333.3333333333},
        {{0x80, 0x00, 0x00}, -403333.38141441916},
        {{0x00, 0x00, 0x01}, 0.048081085850527186},
        {{0x12, 0x34, 0x56}, 57362.94714962806},
        {{0xFF, 0xFF, 0xFF}, -0.048081085850527186},
    };
    for (const auto& c : cases) {
        auto v = data_handler::parse_afe_samples(c.in);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0], c.out) << fmt::format("{:02x}", fmt::join(c.in, " "));
    }
    // Six bytes give two samples, in input order.
    auto two = data_handler::parse_afe_samples(Bytes{0x00, 0x00, 0x01, 0x7F, 0xFF, 0xFF});
    EXPECT_EQ(two, (std::vector<double>{0.048081085850527186, 403333.3333333333}));
}

// Each two bytes form one little-endian int16, so FF FF is -1 and 00 80 is -32768.
TEST(QabSampleDecoders, XyzLittleEndianSigned) {
    EXPECT_EQ(data_handler::parse_xyz_samples(Bytes{0x01, 0x00, 0xFF, 0xFF, 0x10, 0x00}),
              (std::vector<int16_t>{1, -1, 16}));
    EXPECT_EQ(data_handler::parse_xyz_samples(Bytes{0x00, 0x80, 0xFF, 0x7F, 0, 0, 1, 2, 3, 4, 5, 6}),
              (std::vector<int16_t>{-32768, 32767, 0, 0x0201, 0x0403, 0x0605}));
}

// The 24 bytes hold two blocks of six little-endian int16 values. The result takes the first value
// of each block, then the second of each, and so on, so 1 pairs with -1 and 6 with 60.
TEST(QabSampleDecoders, FlexChannelMajor) {
    Bytes in{0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00,
             0xFF, 0xFF, 0x14, 0x00, 0x1E, 0x00, 0x28, 0x00, 0x32, 0x00, 0x3C, 0x00};
    EXPECT_EQ(data_handler::parse_flex_samples(in), (std::vector<double>{1, -1, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60}));
}

// Each decoder rejects a length it cannot group, yielding nothing and logging one error per call
// under the afe_handler target. An empty input yields nothing without any log.
TEST(QabSampleDecoders, WrongLengthsDecodeToNothingWithOneErrorLine) {
    wvtest::CaptureSink sink;
    struct Case {
        const char* what;
        size_t len;
        size_t produced;
    };
    std::vector<Case> cases;
    for (size_t len : {1u, 2u, 4u, 5u, 7u}) cases.push_back({"xyz", len, data_handler::parse_xyz_samples(Bytes(len, 1)).size()});
    for (size_t len : {1u, 2u, 4u}) cases.push_back({"afe", len, data_handler::parse_afe_samples(Bytes(len, 1)).size()});
    for (size_t len : {6u, 11u, 13u}) cases.push_back({"flex", len, data_handler::parse_flex_samples(Bytes(len, 1)).size()});
    // Errors are captured in call order, so errors[i] belongs to cases[i].
    auto errors = sink.at(Level::Error);
    ASSERT_EQ(errors.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].produced, 0u) << cases[i].what << " " << cases[i].len;
        EXPECT_EQ(errors[i].message, fmt::format("Invalid data length: {}", cases[i].len));
        EXPECT_EQ(errors[i].target, "wv_zelto_sdk::data_handler::afe_handler");
    }
    sink.clear();
    EXPECT_TRUE(data_handler::parse_xyz_samples({}).empty());
    EXPECT_TRUE(data_handler::parse_afe_samples({}).empty());
    EXPECT_TRUE(data_handler::parse_flex_samples({}).empty());
    EXPECT_TRUE(sink.at(Level::Error).empty());
}

// Builds a MagData with only its sequence number and raw bytes set.
qab_proto::MagData mag(uint32_t seq, Bytes raw = {}) {
    qab_proto::MagData m;
    m.seq_num = seq;
    m.mag_raw_data = std::move(raw);
    return m;
}

// Leaves a buffer empty at its default limit, before and after a test.
template <class T>
struct BufferReset {
    qab::SampleBuffer<T>& b;
    // Resetting on both construction and destruction keeps the process-wide buffers from carrying
    // records or a changed limit from one test into another.
    explicit BufferReset(qab::SampleBuffer<T>& buf) : b(buf) { reset(); }
    ~BufferReset() { reset(); }
    void reset() {
        b.clear();
        b.set_limit(qab::DEFAULT_BUFFER_LEN);
    }
};

// Extracts sequence numbers so that takes can be compared as plain lists.
std::vector<uint32_t> seqs(const std::vector<qab_proto::MagData>& v) {
    std::vector<uint32_t> out;
    for (const auto& m : v) out.push_back(m.seq_num);
    return out;
}

// take(n, clean) returns the newest n records, oldest first. Without clean it removes only those
// records, and with clean it also drops every older one. An n larger than the size returns
// everything, and take(0, true) empties the buffer.
TEST(QabSampleBuffers, TakeCountsFromTheNewestEnd) {
    BufferReset reset(qab::MAG_BUFFER());
    auto& b = qab::MAG_BUFFER();
    for (uint32_t s = 1; s <= 5; ++s) b.append(mag(s));
    EXPECT_EQ(seqs(b.take(2, false)), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(seqs(b.take(10, true)), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(b.size(), 0u);

    for (uint32_t s = 1; s <= 5; ++s) b.append(mag(s));
    EXPECT_TRUE(b.take(0, false).empty());
    EXPECT_EQ(b.size(), 5u);
    EXPECT_EQ(seqs(b.take(1, true)), (std::vector<uint32_t>{5}));
    EXPECT_EQ(b.size(), 0u) << "clean drops the older records too";
    for (uint32_t s = 1; s <= 3; ++s) b.append(mag(s));
    EXPECT_TRUE(b.take(0, true).empty());
    EXPECT_EQ(b.size(), 0u);
    b.append(mag(9));
    EXPECT_EQ(seqs(b.take(UINT64_MAX, false)), (std::vector<uint32_t>{9}));
}

// The limit is applied on append: the 1001st record pushes out record 1, leaving records 2 to
// 1001.
TEST(QabSampleBuffers, AppendTrimsToTheLimitReadThen) {
    BufferReset reset(qab::MAG_BUFFER());
    auto& b = qab::MAG_BUFFER();
    EXPECT_EQ(b.limit(), 1000u);
    for (uint32_t s = 1; s <= 1000; ++s) b.append(mag(s));
    b.append(mag(1001));
    auto all = b.take(UINT64_MAX, false);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().seq_num, 2u);
    EXPECT_EQ(all.back().seq_num, 1001u);

    for (uint32_t s = 1; s <= 1000; ++s) b.append(mag(s));
    // The next append adds 2000 and trims from the front. This keeps the last nine of 1 to 1000
    // (992 to 1000) plus 2000.
    b.set_limit(10);
    EXPECT_EQ(b.size(), 1000u) << "lowering the limit trims nothing until the next append";
    b.append(mag(2000));
    auto kept = b.take(UINT64_MAX, false);
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.front().seq_num, 992u);
    EXPECT_EQ(kept.back().seq_num, 2000u);

    // A zero limit discards each record as soon as it is appended.
    b.set_limit(0);
    b.append(mag(1));
    EXPECT_EQ(b.size(), 0u);
}

// The ring holds exactly what the plain array model holds (append then trim from the front),
// through random appends, takes, clears and limit changes.
TEST(QabSampleBuffers, RingKeepsTheSameRecordsAsTheArrayModel) {
    // A local instance, so it needs no BufferReset.
    qab::SampleBuffer<qab_proto::MagData> ring;
    std::vector<uint32_t> model;
    size_t limit = qab::DEFAULT_BUFFER_LEN;
    // The fixed seed makes the 60000-step sequence repeatable.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> op(0, 99), small(0, 40);
    uint32_t seq = 0;
    for (int step = 0; step < 60000; ++step) {
        // Roughly 85% of steps append, 8% take, 1% clear and 6% change the limit.
        const int k = op(rng);
        if (k < 85) {
            qab_proto::MagData r;
            r.seq_num = ++seq;
            // The payload length and byte value both depend on seq, so each returned record is
            // checked for its content, not just its number.
            r.mag_raw_data.assign(static_cast<size_t>(seq % 7), static_cast<uint8_t>(seq));
            ring.append(r);
            model.push_back(seq);
            // Models trimming by keeping only the last limit entries.
            if (model.size() > limit) model.erase(model.begin(), model.end() - static_cast<std::ptrdiff_t>(limit));
        } else if (k < 93) {
            const size_t n = static_cast<size_t>(small(rng));
            const bool clean = small(rng) % 3 == 0;
            auto got = ring.take(n, clean);
            const size_t c = std::min(n, model.size());
            std::vector<uint32_t> want(model.end() - static_cast<std::ptrdiff_t>(c), model.end());
            // Models take by removing the returned tail, or everything when clean is set.
            model.erase(clean ? model.begin() : model.end() - static_cast<std::ptrdiff_t>(c), model.end());
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].seq_num, want[i]);
                ASSERT_EQ(got[i].mag_raw_data, std::vector<uint8_t>(want[i] % 7, static_cast<uint8_t>(want[i])));
            }
        } else if (k < 94) {
            ring.clear();
            model.clear();
        } else {
            // A k of 99 sets a zero limit; otherwise the limit is a multiple of 50 from 0 to 2000.
            limit = static_cast<size_t>(k == 99 ? 0 : small(rng) * 50);
            ring.set_limit(limit);  // takes effect at the next append
        }
        ASSERT_EQ(ring.size(), model.size()) << step;
    }
}

// buffer_sensor_samples appends afe_data, imu_data, mag_data and flex_data to their own buffers
// when present. It returns whether any of those four was present, and imu_data2 and the other
// parts are ignored.
TEST(QabSampleBuffers, SensorMessageFillsEachPresentPartsBuffer) {
    BufferReset a(qab::AFE_BUFFER());
    BufferReset i(qab::IMU_BUFFER());
    BufferReset m(qab::MAG_BUFFER());
    BufferReset f(qab::FLEX_BUFFER());
    qab_proto::SensorApp msg;
    msg.afe_data.emplace().seq_num = 7;
    msg.flex_data.emplace().seq_num = 8;
    msg.imu_data2.emplace().seq_num = 9;
    EXPECT_TRUE(qab::buffer_sensor_samples(msg));
    EXPECT_EQ(qab::AFE_BUFFER().size(), 1u);
    EXPECT_EQ(qab::FLEX_BUFFER().size(), 1u);
    EXPECT_EQ(qab::IMU_BUFFER().size(), 0u) << "imu_data2 is not buffered";
    EXPECT_EQ(qab::MAG_BUFFER().size(), 0u);

    qab_proto::SensorApp others;
    others.imu_data2.emplace();
    others.device_event = 1;
    others.imu_resp.emplace();
    EXPECT_FALSE(qab::buffer_sensor_samples(others));

    qab_proto::SensorApp all;
    all.afe_data.emplace();
    all.imu_data.emplace();
    all.mag_data.emplace();
    all.flex_data.emplace();
    // With a zero limit, the mag record is trimmed at once, yet the call still reports true.
    qab::MAG_BUFFER().set_limit(0);
    EXPECT_TRUE(qab::buffer_sensor_samples(all)) << "a part trimmed away at once still counts as present";
    EXPECT_EQ(qab::MAG_BUFFER().size(), 0u);
    EXPECT_EQ(qab::IMU_BUFFER().size(), 1u);
}

// Two writers and two takers run at once. Every sequence number must end up exactly once across
// what the takers got and what is left, so no record is lost, duplicated or given to both takers.
TEST(QabSampleBuffers, ConcurrentTakersNeverShareARecord) {
    BufferReset reset(qab::MAG_BUFFER());
    auto& b = qab::MAG_BUFFER();
    // A limit above the 40000 records written keeps trimming from dropping any of them.
    b.set_limit(1u << 20);
    constexpr uint32_t kPerWriter = 20000;
    std::atomic<bool> done{false};
    std::vector<std::vector<qab_proto::MagData>> got(2);
    std::thread w1([&] { for (uint32_t s = 0; s < kPerWriter; ++s) b.append(mag(s)); });
    std::thread w2([&] { for (uint32_t s = kPerWriter; s < 2 * kPerWriter; ++s) b.append(mag(s)); });
    std::vector<std::thread> takers;
    for (int t = 0; t < 2; ++t)
        takers.emplace_back([&, t] {
            while (!done.load()) {
                auto v = b.take(7, false);
                got[t].insert(got[t].end(), v.begin(), v.end());
            }
        });
    w1.join();
    w2.join();
    // This is set only after both writers finish, so takers may stop with records still buffered;
    // the final take collects those.
    done = true;
    for (auto& t : takers) t.join();
    auto rest = b.take(UINT64_MAX, true);
    std::vector<int> seen(2 * kPerWriter, 0);
    for (const auto& v : got)
        for (const auto& r : v) ++seen[r.seq_num];
    for (const auto& r : rest) ++seen[r.seq_num];
    for (uint32_t s = 0; s < 2 * kPerWriter; ++s) ASSERT_EQ(seen[s], 1) << s;
}

// Each row puts the message's leading fields first, then its decoded samples.
TEST(QabSampleRows, LeadingFieldsThenDecodedSamples) {
    wvtest::CaptureSink sink;
    EXPECT_EQ(qab::mag_row(mag(5, {0x01, 0x00, 0xFF, 0xFF, 0x10, 0x00})), (std::vector<int16_t>{5, 1, -1, 16}));
    // seq_num is cast to int16, so 40000 wraps to 40000 - 65536 = -25536, and 65536 wraps to 0.
    EXPECT_EQ(qab::mag_row(mag(40000)), (std::vector<int16_t>{-25536}));
    EXPECT_EQ(qab::mag_row(mag(65536)), (std::vector<int16_t>{0}));
    EXPECT_TRUE(sink.at(Level::Error).empty());
    // A 4-byte raw part fails decoding, so the row holds only the sequence number and one error is
    // logged.
    EXPECT_EQ(qab::mag_row(mag(3, {1, 2, 3, 4})), (std::vector<int16_t>{3}));
    EXPECT_EQ(sink.messages(Level::Error), (std::vector<std::string>{"Invalid data length: 4"}));
    sink.clear();

    qab_proto::ImuData imu;
    imu.seq_num = 2;
    imu.acc_raw_data = {1, 2, 3};
    imu.gyro_raw_data = {0xFE, 0xFF, 0, 0, 3, 0};
    imu.euler_raw_data = {1.5f};
    // acc and gyro are decoded separately and appended in that order. The 3-byte acc part is
    // dropped, the gyro bytes FE FF, 00 00, 03 00 give -2, 0, 3, and euler data is not part of the
    // row.
    EXPECT_EQ(qab::imu_row(imu), (std::vector<int16_t>{2, -2, 0, 3})) << "a bad acc part leaves the gyro part";
    EXPECT_EQ(sink.messages(Level::Error), (std::vector<std::string>{"Invalid data length: 3"}));
    imu.acc_raw_data = {1, 0, 2, 0, 3, 0};
    EXPECT_EQ(qab::imu_row(imu), (std::vector<int16_t>{2, 1, 2, 3, -2, 0, 3}));

    qab_proto::AfeData afe;
    afe.seq_num = 4294967295u;
    afe.lead_off_bits = 3;
    afe.channel_adc_value = {{0x00, 0x00, 0x01}, {0x7F, 0xFF, 0xFF}};
    // AFE rows are doubles: seq_num and lead_off_bits come first, then the channel parts joined
    // and decoded as one byte string.
    EXPECT_EQ(qab::afe_row(afe), (std::vector<double>{4294967295.0, 3, 0.048081085850527186, 403333.3333333333}));
    afe.channel_adc_value = {{0x00, 0x00}, {0x01, 0x7F}};  // joined: 4 bytes
    sink.clear();
    EXPECT_EQ(qab::afe_row(afe), (std::vector<double>{4294967295.0, 3}));
    EXPECT_EQ(sink.messages(Level::Error), (std::vector<std::string>{"Invalid data length: 4"}));
    // Because the parts are joined, a 1-byte and a 2-byte part make one valid 3-byte sample.
    afe.channel_adc_value = {{0x00}, {0x00, 0x01}};  // joined across parts: one sample
    EXPECT_EQ(qab::afe_row(afe), (std::vector<double>{4294967295.0, 3, 0.048081085850527186}));

    qab_proto::FlexData flex;
    flex.seq_num = 11;
    flex.channel_adc_value = {{0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00},
                              {0xFF, 0xFF, 0x14, 0x00, 0x1E, 0x00, 0x28, 0x00, 0x32, 0x00, 0x3C, 0x00}};
    // The two 12-byte parts join into the 24-byte flex input and decode as in FlexChannelMajor,
    // after seq_num.
    EXPECT_EQ(qab::flex_row(flex), (std::vector<double>{11, 1, -1, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60}));
}

}  // namespace

}  // namespace test_qab_samples

// The serial stream reader feeding the frame parser from a pseudo-terminal.
#include <gtest/gtest.h>

#include "proto/msg_parser.hpp"
#include "serial/serialport.hpp"
#include "serial/stream.hpp"
#include "test_frame_support.hpp"
#include "test_modbus_support.hpp"

namespace test_msg_parser_serial {

namespace {

using namespace wv::proto;
using wvtest::Bytes;
using namespace std::chrono_literals;

// Owns a pseudo-terminal pair whose master is set raw, so the bytes the test writes reach the
// reader on the slave unchanged; `path` is the slave's name, which the serial stream opens.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[128];
        // The test cannot run without the pair, so failure throws rather than leaving the
        // descriptors at -1.
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        path = name;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    // The whole buffer must go out in one call; the ASSERT ends only this helper on failure, not
    // the test.
    void write(const Bytes& b) const { ASSERT_EQ(::write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    void close_device() {
        ::close(master);
        ::close(slave);
        // Resetting to -1 keeps the destructor from closing the descriptors a second time; closing
        // both ends is what makes the reader see end of stream.
        master = slave = -1;
    }
};

// Polls about 5 s (500 passes of 10 ms), draining every ready item on each pass and keeping only
// the variant's first alternative; it returns fewer than n on timeout, so callers check the size.
std::vector<ChannelItem> collect(MsgReceiver& rx, size_t n) {
    std::vector<ChannelItem> out;
    for (int i = 0; i < 500 && out.size() < n; ++i) {
        while (auto next = rx.try_recv())
            if (next->index() == 0) out.push_back(std::get<0>(*next));
        if (out.size() < n) std::this_thread::sleep_for(10ms);
    }
    return out;
}

TEST(SerialReaderParser, ChunksReachTheParserAndSplitFramesAreJoined) {
    wvtest::CaptureSink sink;
    Pty pty;
    auto opened = wv::serial::open_serial_stream(pty.path, 115200);
    ASSERT_TRUE(opened) << opened.error().message;
    auto [reader, writer] = std::move(*opened);
    // The parser's own name is never seen: items carry the source passed to listen_serial_stream,
    // which is checked against pty.path below.
    auto parser = std::make_shared<MsgParser>(MsgParser::create("unused", MsgType::Qab, nullptr));
    auto rx = parser->subscribe();
    auto on = reader->stream.get_executor();
    wv::runtime::spawn(wv::serial::listen_serial_stream(reader, parser, pty.path), on);

    // One whole frame, then one split across two reads.
    Bytes f1 = wvtest::qab_frame(2, 1, Bytes{0x08, 0x01});
    Bytes f2 = wvtest::qab_frame(2, 1, Bytes{0x08, 0x02});
    pty.write(f1);
    // The first 6 bytes go alone and the pause lets the reader hand them over as a separate chunk,
    // so the parser must hold the partial frame until the rest arrives.
    pty.write(Bytes(f2.begin(), f2.begin() + 6));
    std::this_thread::sleep_for(50ms);
    pty.write(Bytes(f2.begin() + 6, f2.end()));
    auto items = collect(rx, 2);
    ASSERT_EQ(items.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(items[i].first, pty.path);
        const auto& q = std::get<QabMessage>(items[i].second.value);
        // Frames come out in write order, so item i carries the payload id i + 1 (0x01, then
        // 0x02).
        EXPECT_EQ(std::get<1>(q.value)->msg_id, i + 1);
    }

    pty.close_device();
    // Waits up to about 2 s for the listener's end-of-loop record after the device is closed.
    for (int i = 0; i < 200; ++i) {
        bool ended = false;
        for (auto& r : sink.at(wv::log::Level::Info))
            if (r.message == "listen_serial_stream, end of loop") ended = true;
        if (ended) break;
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> serial;
    // Records are gathered Warn first, then Info, so the EOF warning leads the list even though
    // the connect message was logged before it.
    for (auto level : {wv::log::Level::Warn, wv::log::Level::Info})
        for (auto& r : sink.at(level))
            if (r.target == "wv_zelto_sdk::serial::serialport") serial.push_back(r.message);
    EXPECT_EQ(serial, (std::vector<std::string>{"serial_read EOF, end of stream", "Connected to port: " + pty.path,
                                                "listen_serial_stream, end of loop"}));
    EXPECT_TRUE(sink.at(wv::log::Level::Error).empty());
}

}  // namespace

}  // namespace test_msg_parser_serial

/*
 * Tests the serial layer without hardware. Port enumeration runs over a fake sysfs tree of
 * directories and symlinks built in a temp directory. The USB-only listing is steered to that tree
 * by an environment variable, and its log lines are captured. Raw opening and the streaming reader
 * run over a pseudo-terminal from openpty. For those, the test writes to the master end, and the
 * code under test opens the slave by its path.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "serial/enumerate.hpp"
#include "serial/serialport.hpp"
#include "serial/stream.hpp"
#include "test_modbus_support.hpp"

namespace test_serial {

using namespace wvtest;
using wv::log::Level;
namespace fs = std::filesystem;

namespace {

// A sysfs tree with two USB adapters, a PCI port, a Bluetooth port and a virtual console.
struct SysfsFixture {
    // The process id in the name keeps concurrent runs apart. remove_all first clears leftovers
    // from an earlier run with the same id.
    fs::path root;
    SysfsFixture() {
        root = fs::temp_directory_path() / fmt::format("wv_sysfs_{}", ::getpid());
        fs::remove_all(root);
        // The tty's device link points at the interface directory, while the identity files sit
        // two levels above it in the device directory.
        auto usb = [&](const std::string& dev, const std::string& tty, const char* vid, const char* pid,
                       const char* serial, const char* manu, const char* product) {
            fs::path d = root / "devices/pci0000:00/0000:00:14.0/usb1" / dev;
            fs::path intf = d / (dev + ":1.0") / tty;
            fs::create_directories(intf);
            write(d / "idVendor", vid);
            write(d / "idProduct", pid);
            // A null argument leaves the file out, so ttyACM0 has no serial, manufacturer or
            // product, and the test expects them absent.
            if (serial) write(d / "serial", serial);
            if (manu) write(d / "manufacturer", manu);
            if (product) write(d / "product", product);
            link(tty, intf);
        };
        usb("1-1", "ttyUSB0", "0403", "6001", "A10K1", "FTDI", "FT232R USB UART");
        usb("1-2", "ttyACM0", "2e8a", "000a", nullptr, nullptr, nullptr);
        fs::path pci = root / "devices/pci0000:00/0000:00:16.3";
        fs::create_directories(root / "bus/pci");
        fs::create_directories(pci);
        // The subsystem link into bus/pci is what marks ttyS4's device as PCI.
        fs::create_directory_symlink(root / "bus/pci", pci / "subsystem");
        link("ttyS4", pci);
        fs::path bt = root / "devices/virtual/bt/rfcomm0";
        fs::create_directories(bt);
        link("rfcomm0", bt);
        // tty1 has no device link, so five class entries yield the four ports expected.
        fs::create_directories(root / "class/tty/tty1");  // no device behind it
    }
    ~SysfsFixture() { fs::remove_all(root); }
    // Ends each value with a newline, as sysfs does. The expected values have none, so the reader
    // must trim it.
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s << "\n"; }
    void link(const std::string& tty, const fs::path& device) {
        fs::create_directories(root / "class/tty" / tty);
        fs::create_directory_symlink(device, root / "class/tty" / tty / "device");
    }
};

// Records each chunk and its device id. A mutex guards them because receive_data runs on a runtime
// worker while the test thread polls total().
class RecordingParser : public wv::serial::StreamParser {
public:
    void receive_data(std::span<const uint8_t> data, const std::string& device_id) override {
        std::lock_guard lk(m);
        chunks.emplace_back(data.begin(), data.end());
        ids.push_back(device_id);
    }
    size_t total() {
        std::lock_guard lk(m);
        size_t n = 0;
        for (auto& c : chunks) n += c.size();
        return n;
    }
    std::mutex m;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<std::string> ids;
};

}  // namespace

TEST(Serial, EnumeratesSysfsWithUsbIdentity) {
    SysfsFixture fx;
    auto ports = wv::serial::available_ports(fx.root.string(), "/dev");
    ASSERT_TRUE(ports) << ports.error().message;
    // The ports come back sorted by name: rfcomm0, ttyACM0, ttyS4, ttyUSB0.
    ASSERT_EQ(ports->size(), 4u);
    const auto& p = *ports;
    EXPECT_EQ(p[0].port_name, "/dev/rfcomm0");
    EXPECT_EQ(p[0].port_type, wv::serial::PortType::Bluetooth);
    EXPECT_EQ(p[1].port_name, "/dev/ttyACM0");
    EXPECT_EQ(p[1].port_type, wv::serial::PortType::Usb);
    EXPECT_EQ(p[1].usb.vid, 0x2e8a);
    EXPECT_FALSE(p[1].usb.serial_number.has_value());
    EXPECT_EQ(p[2].port_type, wv::serial::PortType::Pci);
    EXPECT_EQ(p[3].port_name, "/dev/ttyUSB0");
    EXPECT_EQ(p[3].usb.vid, 0x0403);
    EXPECT_EQ(p[3].usb.pid, 0x6001);
    EXPECT_EQ(p[3].usb.serial_number, "A10K1");
    EXPECT_EQ(p[3].usb.manufacturer, "FTDI");
    EXPECT_EQ(p[3].usb.product, "FT232R USB UART");
    // vid and pid print in decimal: 0x0403 is 1027 and 0x6001 is 24577.
    EXPECT_EQ(p[3].debug(),
              "SerialPortInfo { port_name: \"/dev/ttyUSB0\", port_type: UsbPort(UsbPortInfo { vid: 1027, pid: 24577, "
              "serial_number: Some(\"A10K1\"), manufacturer: Some(\"FTDI\"), product: Some(\"FT232R USB UART\") }) }");
}

TEST(Serial, UsbListingKeepsUsbOnlyAndNeverFails) {
    SysfsFixture fx;
    CaptureSink sink;
    ::setenv("WV_ZELTO_SYSFS_ROOT", fx.root.c_str(), 1);
    auto usb = wv::serial::list_usb_serial_ports();
    ASSERT_EQ(usb.size(), 2u);
    EXPECT_EQ(usb[0].port_name, "/dev/ttyACM0");
    EXPECT_EQ(usb[1].port_name, "/dev/ttyUSB0");
    EXPECT_EQ(sink.messages(Level::Trace).size(), 4u);
    ::setenv("WV_ZELTO_SYSFS_ROOT", (fx.root / "missing").c_str(), 1);
    sink.clear();
    EXPECT_TRUE(wv::serial::list_usb_serial_ports().empty());
    auto info = sink.messages(Level::Info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].rfind("Error getting available ports: ", 0), 0u);
    ::unsetenv("WV_ZELTO_SYSFS_ROOT");
    sink.clear();
    (void)wv::serial::list_usb_serial_ports();  // the real machine: whatever it has, no failure
    // On the real machine, exactly one Debug line is expected, whatever ports are there.
    EXPECT_EQ(sink.messages(Level::Debug).size(), 1u);
}

TEST(Serial, OpensPseudoTerminalRawThoughDtrCannotBeRaised) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string path = ::ttyname(slave);
    auto fd = wv::serial::open_raw_fd(path, 115200);
    ASSERT_TRUE(fd) << fd.error().message;
    termios t{};
    ASSERT_EQ(::tcgetattr(*fd, &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Expects 8 data bits, no parity, one stop bit, no hardware flow control, and neither
    // canonical input nor echo.
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    // Exclusive use was released: another open succeeds.
    int again = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(again, 0);
    ::close(again);
    ::close(*fd);
    // 12345 is not an accepted rate, so opening fails with an error naming it.
    auto bad = wv::serial::open_raw_fd(path, 12345);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Unsupported baud rate: 12345");
    ::close(slave);
    ::close(master);
}

TEST(Serial, ReaderFeedsExactChunksAndEndsAtEndOfStream) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Raw mode lets control values among the 300 bytes, such as 0x04, pass as data instead of
    // being acted on.
    termios t{};
    ::tcgetattr(master, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master, TCSANOW, &t);
    std::string path = ::ttyname(slave);
    CaptureSink sink;
    auto halves = wv::serial::open_serial_stream(path, 115200);
    ASSERT_TRUE(halves) << halves.error().message;
    // The stream holds its own descriptors; this one stays to set the line's mode at the end.
    auto parser = std::make_shared<RecordingParser>();
    // The read half goes to the listener; "dev-7" is the id passed to the parser with every chunk.
    auto task = wv::serial::listen_serial_stream(halves->first, parser, "dev-7");
    auto h = wv::runtime::spawn(std::move(task));
    // Bytes 0..255, then 0..43, so every byte value is sent.
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(::write(master, data.data(), data.size()), 300);
    // The limits only catch a hang: each wait ends as soon as its condition holds, and a loaded
    // machine may hold the reader's worker up for seconds.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (parser->total() < 300 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(parser->total(), 300u);
    {
        std::lock_guard lk(parser->m);
        std::vector<uint8_t> joined;
        // Chunk boundaries follow whatever each read returned; only the joined bytes, in order,
        // must match.
        for (auto& c : parser->chunks) joined.insert(joined.end(), c.begin(), c.end());
        EXPECT_EQ(joined, data);
        EXPECT_EQ(parser->ids.front(), "dev-7");
    }
    // The end is the terminal's own: in canonical mode an end-of-file character at the start of a
    // line makes the next read return no byte, whenever the reader comes to it. Closing the
    // master gives one only once the kernel has hung the port up in full; a reader that comes
    // between (on a loaded machine it does) reads EIO, the read-error case.
    ::tcgetattr(slave, &t);
    // With canonical mode on and VEOF set to 0x04, the 0x04 written next sits at the start of a
    // line, so the reader's next read returns zero bytes.
    t.c_lflag |= ICANON;
    t.c_cc[VEOF] = 0x04;
    ::tcsetattr(slave, TCSANOW, &t);
    const uint8_t eof = 0x04;
    ASSERT_EQ(::write(master, &eof, 1), 1);
    end = std::chrono::steady_clock::now() + 60s;
    while (!h.finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(h.finished());
    // Exactly one Warn line is expected, the end-of-stream one, and no read-error line.
    EXPECT_EQ(sink.messages(Level::Warn), std::vector<std::string>{"serial_read EOF, end of stream"});
    auto info = sink.messages(Level::Info);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back(), "listen_serial_stream, end of loop");
    // The first Info line comes from opening the port, the last from the loop ending.
    EXPECT_EQ(info.front(), "Connected to port: " + path);
    ::close(master);
    ::close(slave);
}

}  // namespace test_serial

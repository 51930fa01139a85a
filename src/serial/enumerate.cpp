/*
 * Builds one SerialPortInfo for each entry under the tty class directory of a sysfs tree whose
 * device link resolves, and sorts the list by port name. A port is USB when some ancestor of its
 * device directory holds parseable idVendor and idProduct files. Failing that, it is PCI when its
 * subsystem link names "pci", Bluetooth when its name starts with "rfcomm", and Unknown otherwise.
 * list_usb_serial_ports takes the root from the environment, logs and swallows a failed
 * enumeration, and keeps only the USB entries.
 */
#include "serial/enumerate.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "serial/serialport.hpp"
#include "utils/log.hpp"

namespace wv::serial {
namespace fs = std::filesystem;

namespace {

// Returns nullopt only when the file cannot be opened. Otherwise it returns the first line with
// trailing newlines, carriage returns and spaces stripped, so an empty file gives an empty string.
std::optional<std::string> read_attr(const fs::path& p) {
    std::ifstream f(p);
    if (!f) return std::nullopt;
    std::string s;
    std::getline(f, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Reads the value as hex, so "0403" gives 1027. An empty value, one that does not start with a hex
// digit, or one above 0xFFFF gives nullopt.
std::optional<uint16_t> read_hex_attr(const fs::path& p) {
    auto s = read_attr(p);
    if (!s || s->empty()) return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(s->c_str(), &end, 16);
    if (end == s->c_str() || v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::string opt_debug(const std::optional<std::string>& s) {
    return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

}  // namespace

std::string SerialPortInfo::debug() const {
    std::string type;
    switch (port_type) {
        case PortType::Usb:
            type = fmt::format("UsbPort(UsbPortInfo {{ vid: {}, pid: {}, serial_number: {}, manufacturer: {}, "
                               "product: {} }})",
                               usb.vid, usb.pid, opt_debug(usb.serial_number), opt_debug(usb.manufacturer),
                               opt_debug(usb.product));
            break;
        case PortType::Pci: type = "PciPort"; break;
        case PortType::Bluetooth: type = "BluetoothPort"; break;
        case PortType::Unknown: type = "Unknown"; break;
    }
    return fmt::format("SerialPortInfo {{ port_name: \"{}\", port_type: {} }}", port_name, type);
}

std::string debug_list(std::span<const SerialPortInfo> ports) {
    std::string out = "[";
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i) out += ", ";
        out += ports[i].debug();
    }
    return out + "]";
}

Result<std::vector<SerialPortInfo>> available_ports(const std::string& root, const std::string& dev_root) {
    std::error_code ec;
    fs::path cls = fs::path(root) / "class" / "tty";
    fs::directory_iterator it(cls, ec);
    if (ec) return op_error(fmt::format("{}: {}", cls.string(), ec.message()));
    std::vector<SerialPortInfo> out;
    // An error from increment() is caught by the check at the top of the next pass, and the whole
    // enumeration then fails.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return op_error(fmt::format("{}: {}", cls.string(), ec.message()));
        const std::string name = it->path().filename().string();
        fs::path dev = it->path() / "device";
        std::error_code e2;
        fs::path real = fs::canonical(dev, e2);
        if (e2) continue;  // virtual terminals and the like have no device behind them
        SerialPortInfo info;
        // The name comes from the tty entry, so "ttyUSB0" under the default dev_root becomes
        // "/dev/ttyUSB0".
        info.port_name = (fs::path(dev_root) / name).string();
        std::string subsystem;
        if (auto sub = fs::read_symlink(real / "subsystem", e2); !e2) subsystem = sub.filename().string();
        // A USB adapter: some ancestor of the interface carries the USB ids.
        for (fs::path p = real; !p.empty() && p != p.root_path(); p = p.parent_path()) {
            if (fs::exists(p / "idVendor", e2) && fs::exists(p / "idProduct", e2)) {
                auto vid = read_hex_attr(p / "idVendor");
                auto pid = read_hex_attr(p / "idProduct");
                if (!vid || !pid) break;
                info.port_type = PortType::Usb;
                info.usb.vid = *vid;
                info.usb.pid = *pid;
                info.usb.serial_number = read_attr(p / "serial");
                info.usb.manufacturer = read_attr(p / "manufacturer");
                info.usb.product = read_attr(p / "product");
                break;
            }
            // Stops when the path is its own parent, so a path with no further ancestors cannot
            // loop.
            if (p.parent_path() == p) break;
        }
        // A port that matches neither check keeps the default Unknown type.
        if (info.port_type != PortType::Usb) {
            if (subsystem == "pci")
                info.port_type = PortType::Pci;
            else if (name.rfind("rfcomm", 0) == 0)
                info.port_type = PortType::Bluetooth;
        }
        out.push_back(std::move(info));
    }
    // Compares full path strings, so "/dev/ttyUSB10" sorts before "/dev/ttyUSB2".
    std::sort(out.begin(), out.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.port_name < b.port_name; });
    return out;
}

std::string sysfs_root() {
    const char* v = std::getenv("WV_ZELTO_SYSFS_ROOT");
    // A variable that is set but empty counts as unset.
    return (v && *v) ? std::string(v) : std::string("/sys");
}

std::vector<SerialPortInfo> list_usb_serial_ports() {
    auto all = available_ports(sysfs_root());
    if (!all) {
        WV_INFO(kTarget, "Error getting available ports: Error {{ description: \"{}\" }}", all.error().message);
        return {};
    }
    std::vector<SerialPortInfo> usb;
    // Moving each record out is fine because the full list is dropped on return.
    for (auto& p : *all) {  // next_usb_port: look at each record, keep those of USB type
        WV_TRACE(kTarget, "port: {}", p.debug());
        if (p.port_type == PortType::Usb) usb.push_back(std::move(p));
    }
    WV_DEBUG(kTarget, "usb ports: {}", debug_list(usb));
    return usb;
}

}  // namespace wv::serial

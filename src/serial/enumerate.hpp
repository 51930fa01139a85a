#pragma once
// Serial port enumeration from sysfs (root injectable for tests).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace wv::serial {

enum class PortType { Usb, Pci, Bluetooth, Unknown };

struct UsbPortInfo {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

struct SerialPortInfo {
    std::string port_name;
    PortType port_type = PortType::Unknown;
    UsbPortInfo usb;  // meaningful for PortType::Usb

    // The detailed form used in log lines.
    std::string debug() const;
};

std::string debug_list(std::span<const SerialPortInfo> ports);

// Every serial port under `sysfs_root`/class/tty that has a device behind it, sorted by name,
// named as `dev_root`/<name>. Fails when the class directory cannot be read.
Result<std::vector<SerialPortInfo>> available_ports(const std::string& sysfs_root = "/sys",
                                                    const std::string& dev_root = "/dev");

// The sysfs root used by list_usb_serial_ports: "/sys", or the WV_ZELTO_SYSFS_ROOT environment
// variable when set (test fixtures).
std::string sysfs_root();

// Ports of USB type, in enumeration order; never fails (logs and returns empty instead).
std::vector<SerialPortInfo> list_usb_serial_ports();

}  // namespace wv::serial

// Devices that the system lists but libusb cannot reach, for want of the driver that
// libusb reaches them through. On Windows libusb drives a device only through WinUSB
// (or libusbK, libusb0), which Windows does not bind to the boot ROM by itself: until
// it is bound, libusb passes the device over and it would look absent. Elsewhere
// libusb reaches every device it lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::usb {

struct Unbound {
    std::string instance;  // the system's name for the device ("USB\VID_1B8E&PID_C003\...")
    std::string service;   // the driver bound instead, empty for none
};

// The present devices of these ids that no driver of libusb's is bound to; empty
// where the system cannot tell or has none such.
std::vector<Unbound> unbound_devices(uint16_t vendor_id, uint16_t product_id);

}  // namespace kv::usb

// POSIX: libusb lists and reaches every device through the kernel's usbfs.
#include "bootrom/driver.h"

namespace kv::usb {

std::vector<Unbound> unbound_devices(uint16_t, uint16_t) { return {}; }

}  // namespace kv::usb

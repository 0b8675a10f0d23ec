// A thin RAII layer over libusb. It is the only code that includes libusb.h;
// everything above it sees these types and one exception type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct libusb_device;
struct libusb_device_handle;

namespace kv::usb {

// libusb's own status codes, repeated here so that callers need not include libusb.h.
enum ErrorCode : int {
    ERROR_IO = -1,
    ERROR_INVALID_PARAM = -2,
    ERROR_ACCESS = -3,
    ERROR_NO_DEVICE = -4,
    ERROR_NOT_FOUND = -5,
    ERROR_BUSY = -6,
    ERROR_TIMEOUT = -7,
    ERROR_OVERFLOW = -8,
    ERROR_PIPE = -9,
    ERROR_INTERRUPTED = -10,
    ERROR_NO_MEM = -11,
    ERROR_NOT_SUPPORTED = -12,
    ERROR_OTHER = -99,
};

// Every libusb failure, with the operation that met it, libusb's code, its name
// (LIBUSB_ERROR_TIMEOUT, ...) and its text.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& operation);
    // The same failure, with what it means for the board after its cause.
    Error(const Error& failure, const std::string& meaning);
    int code() const noexcept { return code_; }
    const char* name() const noexcept;

private:
    int code_;
};

// Control transfers get a bound of our own: libusb's 0 would wait for ever and
// freeze the window. A boot ROM answers its requests within milliseconds, so three
// seconds only ever cut off a board that has stopped answering.
inline constexpr unsigned DEFAULT_CONTROL_TIMEOUT_MS = 3000;

// Endpoint descriptor fields, in the order the interface lists them.
struct Endpoint {
    uint8_t address;
    uint8_t attributes;
};

// What the boot-ROM client needs of its device. Device is the one over libusb; the
// fuzzer drives the client through a board of its own, in process, at thousands of
// inputs a second.
class Transport {
public:
    virtual ~Transport() = default;

    // Returns the number of bytes of the data stage actually transferred; a write
    // stage the device took only part of raises ERROR_IO.
    virtual int control_transfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                 uint8_t* data, uint16_t wLength, unsigned timeout_ms = DEFAULT_CONTROL_TIMEOUT_MS) = 0;

    // Returns the number of bytes transferred. A transfer that ends short of its
    // time limit with part of the data moved still raises the error, and so does a
    // write that the device took only part of.
    virtual int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, unsigned timeout_ms) = 0;

    // Endpoints of interface 0, alternate setting 0, of the active configuration, as
    // the device has them now: asked at every operation.
    virtual std::vector<Endpoint> interface0_endpoints() = 0;
};

// One USB device: a libusb device reference, and a handle opened at the first
// request. Interface 0 is claimed with the open, before anything is sent, so that
// one program at a time drives the board; another program's claim makes the first
// request fail with ERROR_BUSY and nothing sent. Both are released when the object
// dies.
class Device : public Transport {
public:
    explicit Device(libusb_device* dev);  // takes its own reference
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() override;

    uint16_t vendor_id() const;
    uint16_t product_id() const;
    uint8_t bus_number() const;
    uint8_t device_address() const;
    // The port path as the kernel names the device: the bus number, then the port
    // numbers from the root hub down ("1-4.2"), as `fastboot devices -l` shows it.
    std::string port_path() const;

    int control_transfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data,
                         uint16_t wLength, unsigned timeout_ms = DEFAULT_CONTROL_TIMEOUT_MS) override;
    int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, unsigned timeout_ms) override;
    // Opens the handle. The active configuration is asked of the device once per open
    // handle; later calls answer from libusb's descriptors without reading sysfs.
    std::vector<Endpoint> interface0_endpoints() override;

private:
    libusb_device_handle* handle();
    void close() noexcept;

    libusb_device* dev_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    std::optional<std::vector<Endpoint>> endpoints_;  // of this open handle
};

// The first attached device with these ids, in libusb's enumeration order.
std::optional<Device> find_first(uint16_t vendor_id, uint16_t product_id);
// Every attached device with these ids, in libusb's enumeration order.
std::vector<Device> find_all(uint16_t vendor_id, uint16_t product_id);

// One look at every attached device: its ids, its port path and, when asked for an
// interface, whether it may have one of this class, subclass and protocol (one in its
// active, or else first, configuration has, or its configuration cannot be read).
// Throws Error when the devices cannot be listed.
struct Seen {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string port;
    bool may_have_interface = false;
};
struct Interface {
    uint8_t cls, subclass, protocol;
};
std::vector<Seen> scan(std::optional<Interface> interface = std::nullopt);

// Whether libusb can tell of devices that arrive and leave on this system.
bool hotplug_available();
// Waits at most max_ms for a USB device to arrive or leave: true when one did, false
// when the time ran out (at once when hotplug is not available).
bool wait_for_hotplug(int max_ms);

// Destroys the process's libusb context. Only for tests, which must tear libusb
// down before the emulated bus it enumerated; the next use makes a new one.
void release_context() noexcept;

}  // namespace kv::usb

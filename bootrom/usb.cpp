#include "bootrom/usb.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

namespace kv::usb {

namespace {

// The port path as the kernel names the device ("1-4.2").
std::string port_path_of(libusb_device* dev) {
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, static_cast<int>(sizeof ports));
    std::string path = std::to_string(libusb_get_bus_number(dev));
    for (int i = 0; i < n; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return path;
}

}  // namespace
namespace {

std::mutex g_ctx_mutex;
libusb_context* g_ctx = nullptr;

// What a scan keeps of a device while it stays on the bus. libusb reads a device's
// descriptors once, as it enumerates it, and keeps them with its libusb_device: its
// ids, its port and every configuration are the same for as long as that object
// lives. Only which configuration is active is asked of the system (sysfs) each
// time, and it matters only where the configurations disagree on the interface.
// The reference held keeps the object alive, so that a device that comes in its
// place, even at the same address, is another object and is read afresh.
struct Known {
    libusb_device* dev = nullptr;
    Seen seen;
    uint8_t configurations = 0;
    std::optional<Interface> asked;  // the interface `gate` answers for
    enum class Gate { has, lacks, by_active } gate = Gate::by_active;
    bool listed = false;  // in the current scan's list
};

std::mutex g_known_mutex;  // taken before g_ctx_mutex
// Lives as long as the process, as the context does: destroyed at exit, it would let
// go of its references without handing them back, and the devices that had left the
// bus since the last scan would be lost where nothing points at them.
std::vector<Known>& g_known = *new std::vector<Known>;

void forget_known() {
    for (Known& k : g_known) libusb_unref_device(k.dev);
    g_known.clear();
}

libusb_context* context() {
    std::lock_guard lock(g_ctx_mutex);
    if (!g_ctx) {
        libusb_context* ctx = nullptr;
        int rc = libusb_init(&ctx);
        if (rc < 0) throw Error(rc, "starting libusb");
        g_ctx = ctx;
    }
    return g_ctx;
}

std::string describe(int code, const std::string& operation) {
    // Another program's claim: the kernel refuses ours, or our transfer on its interface.
    std::string msg = code == LIBUSB_ERROR_BUSY ? "the board is in use by another program: " : "";
    msg += operation + " failed: ";
    msg += libusb_error_name(code);
    msg += " (";
    msg += libusb_strerror(code);
    msg += ")";
    if (code == LIBUSB_ERROR_ACCESS)
        msg +=
            "; the board may not be opened by this user: install the udev rule "
            "70-kv-usb-boot-helper.rules (README, \"Access to the board\")";
    return msg;
}

libusb_device_descriptor descriptor(libusb_device* dev) {
    libusb_device_descriptor d{};
    int rc = libusb_get_device_descriptor(dev, &d);
    if (rc < 0) throw Error(rc, "reading the device descriptor");
    return d;
}

}  // namespace

Error::Error(int code, const std::string& operation) : std::runtime_error(describe(code, operation)), code_(code) {}

Error::Error(const Error& failure, const std::string& meaning)
    : std::runtime_error(std::string(failure.what()) + "; " + meaning), code_(failure.code_) {}

const char* Error::name() const noexcept { return libusb_error_name(code_); }

namespace {
libusb_context* g_hotplug_ctx = nullptr;  // the context the callback is registered with
int g_hotplug_events = 0;

int on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void*) {
    ++g_hotplug_events;  // called from libusb_handle_events, on the waiting thread
    return 0;
}
}  // namespace

bool hotplug_available() { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

bool wait_for_hotplug(int max_ms) {
    if (!hotplug_available() || max_ms <= 0) return false;
    libusb_context* ctx = context();
    if (g_hotplug_ctx != ctx) {
        const int rc = libusb_hotplug_register_callback(
            ctx,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, nullptr, nullptr);
        if (rc != LIBUSB_SUCCESS) throw Error(rc, "registering for USB hotplug events");
        g_hotplug_ctx = ctx;
    }
    const int before = g_hotplug_events;
    timeval tv{max_ms / 1000, (max_ms % 1000) * 1000};
    const int rc = libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) throw Error(rc, "waiting for USB hotplug events");
    return g_hotplug_events != before;
}

void release_context() noexcept {
    std::lock_guard known(g_known_mutex);
    forget_known();
    std::lock_guard lock(g_ctx_mutex);
    g_hotplug_ctx = nullptr;
    if (g_ctx) {
        libusb_exit(g_ctx);
        g_ctx = nullptr;
    }
}

Device::Device(libusb_device* dev) : dev_(libusb_ref_device(dev)) {}

Device::Device(Device&& other) noexcept
    : dev_(std::exchange(other.dev_, nullptr)),
      handle_(std::exchange(other.handle_, nullptr)),
      claimed_(std::exchange(other.claimed_, false)),
      endpoints_(std::exchange(other.endpoints_, std::nullopt)) {}

Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        close();
        if (dev_) libusb_unref_device(dev_);
        dev_ = std::exchange(other.dev_, nullptr);
        handle_ = std::exchange(other.handle_, nullptr);
        claimed_ = std::exchange(other.claimed_, false);
        endpoints_ = std::exchange(other.endpoints_, std::nullopt);
    }
    return *this;
}

Device::~Device() {
    close();
    if (dev_) libusb_unref_device(dev_);
}

void Device::close() noexcept {
    if (handle_) {
        if (claimed_) libusb_release_interface(handle_, 0);
        libusb_close(handle_);
    }
    handle_ = nullptr;
    claimed_ = false;
    endpoints_.reset();
}

uint16_t Device::vendor_id() const { return descriptor(dev_).idVendor; }
uint16_t Device::product_id() const { return descriptor(dev_).idProduct; }
uint8_t Device::bus_number() const { return libusb_get_bus_number(dev_); }
uint8_t Device::device_address() const { return libusb_get_device_address(dev_); }

std::string Device::port_path() const { return port_path_of(dev_); }

// Interface 0 is claimed together with the open, before the first request of any
// kind: vendor requests to the device need no claim, so a later claim would let a
// second program's requests in between ours. A claim that fails leaves nothing open.
libusb_device_handle* Device::handle() {
    if (!handle_) {
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(dev_, &h);
        if (rc < 0) throw Error(rc, "opening the USB device");
        rc = libusb_claim_interface(h, 0);
        if (rc < 0) {
            libusb_close(h);
            throw Error(rc, "claiming USB interface 0");
        }
        handle_ = h;
        claimed_ = true;
        endpoints_.reset();
    }
    return handle_;
}

int Device::control_transfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data,
                             uint16_t wLength, unsigned timeout_ms) {
    int rc = libusb_control_transfer(handle(), bmRequestType, bRequest, wValue, wIndex, data, wLength, timeout_ms);
    // A write the device took only part of is no success, even without an error.
    if (rc >= 0 && !(bmRequestType & LIBUSB_ENDPOINT_IN) && rc != wLength) rc = LIBUSB_ERROR_IO;
    if (rc < 0) {
        char op[96];
        snprintf(op, sizeof op, "USB control request 0x%02x (bmRequestType 0x%02x)", bRequest, bmRequestType);
        throw Error(rc, op);
    }
    return rc;
}

int Device::bulk_transfer(uint8_t endpoint, uint8_t* data, int length, unsigned timeout_ms) {
    libusb_device_handle* h = handle();
    int transferred = 0;
    int rc = libusb_bulk_transfer(h, endpoint, data, length, &transferred, timeout_ms);
    const bool in = endpoint & LIBUSB_ENDPOINT_IN;
    char op[128];
    if (rc < 0) {
        snprintf(op, sizeof op, "USB bulk %s on endpoint 0x%02x", in ? "read" : "write", endpoint);
        throw Error(rc, op);
    }
    // A write the device took only part of is no success, even without an error.
    if (!in && transferred != length) {
        snprintf(op, sizeof op, "USB bulk write on endpoint 0x%02x (%d of %d bytes taken)", endpoint, transferred,
                 length);
        throw Error(LIBUSB_ERROR_IO, op);
    }
    return transferred;
}

std::vector<Endpoint> Device::interface0_endpoints() {
    libusb_device_handle* h = handle();
    if (endpoints_) return *endpoints_;
    // The descriptor of the active configuration, from those libusb read at
    // enumeration, once per open. Every later lookup of this open is answered from
    // what is kept here: the configuration of a claimed interface cannot change
    // under us, and a board that comes back is a new device. A device with a single
    // configuration (the boot ROM) that took the claim is in it; only a device with
    // several is asked which one is active, a sysfs read.
    libusb_device_descriptor d{};
    int rc = libusb_get_device_descriptor(dev_, &d);
    libusb_config_descriptor* config = nullptr;
    if (rc == 0 && d.bNumConfigurations == 1) {
        rc = libusb_get_config_descriptor(dev_, 0, &config);
    } else if (rc == 0) {
        int value = 0;
        rc = libusb_get_configuration(h, &value);
        if (rc == 0)
            rc = value > 0 ? libusb_get_config_descriptor_by_value(dev_, static_cast<uint8_t>(value), &config)
                           : LIBUSB_ERROR_NOT_FOUND;
    }
    if (rc < 0) throw Error(rc, "reading the active configuration");
    std::vector<Endpoint> eps;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            if (alt.bInterfaceNumber != 0 || alt.bAlternateSetting != 0) continue;
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                eps.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
        }
    }
    libusb_free_config_descriptor(config);
    endpoints_ = eps;
    return eps;
}

std::vector<Device> find_all(uint16_t vendor_id, uint16_t product_id) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context(), &list);
    if (n < 0) throw Error(static_cast<int>(n), "listing USB devices");
    std::vector<Device> found;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) < 0) continue;
        if (d.idVendor == vendor_id && d.idProduct == product_id) found.emplace_back(list[i]);
    }
    libusb_free_device_list(list, 1);
    return found;
}

namespace {

bool has_interface(const libusb_config_descriptor& c, uint8_t cls, uint8_t subclass, uint8_t protocol) {
    for (uint8_t i = 0; i < c.bNumInterfaces; ++i)
        for (int a = 0; a < c.interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor& d = c.interface[i].altsetting[a];
            if (d.bInterfaceClass == cls && d.bInterfaceSubClass == subclass && d.bInterfaceProtocol == protocol)
                return true;
        }
    return false;
}

bool same(const Interface& a, const Interface& b) {
    return a.cls == b.cls && a.subclass == b.subclass && a.protocol == b.protocol;
}

// Whether the device may have the interface, as the active configuration says (two
// reads of sysfs in libusb), or else the first, or else that it cannot be told.
bool may_have_now(libusb_device* dev, const Interface& want) {
    libusb_config_descriptor* c = nullptr;
    if (libusb_get_active_config_descriptor(dev, &c) != 0 && libusb_get_config_descriptor(dev, 0, &c) != 0)
        return true;  // not readable: it may be one
    const bool has = has_interface(*c, want.cls, want.subclass, want.protocol);
    libusb_free_config_descriptor(c);
    return has;
}

// By configuration: has where every one has the interface, lacks where none has;
// by_active where they differ or one cannot be read, where it depends on which one
// is active.
Known::Gate gate_of(libusb_device* dev, uint8_t configurations, const Interface& want) {
    // No configuration at all: none can be read, and the device may be one.
    if (configurations == 0) return Known::Gate::has;
    int with = 0;
    for (uint8_t i = 0; i < configurations; ++i) {
        libusb_config_descriptor* c = nullptr;
        if (libusb_get_config_descriptor(dev, i, &c) != 0) return Known::Gate::by_active;
        with += has_interface(*c, want.cls, want.subclass, want.protocol) ? 1 : 0;
        libusb_free_config_descriptor(c);
    }
    return with == configurations ? Known::Gate::has : with == 0 ? Known::Gate::lacks : Known::Gate::by_active;
}

}  // namespace

std::vector<Seen> scan(std::optional<Interface> interface) {
    std::lock_guard lock(g_known_mutex);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context(), &list);
    if (n < 0) throw Error(static_cast<int>(n), "listing USB devices");
    std::vector<Seen> seen;
    seen.reserve(static_cast<size_t>(n));
    for (Known& k : g_known) k.listed = false;
    for (ssize_t i = 0; i < n; ++i) {
        auto k = std::find_if(g_known.begin(), g_known.end(), [&](const Known& x) { return x.dev == list[i]; });
        if (k == g_known.end()) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) < 0) continue;
            Known fresh;
            fresh.seen.vendor_id = d.idVendor;
            fresh.seen.product_id = d.idProduct;
            fresh.seen.port = port_path_of(list[i]);
            fresh.configurations = d.bNumConfigurations;
            fresh.dev = libusb_ref_device(list[i]);
            g_known.push_back(std::move(fresh));
            k = g_known.end() - 1;
        }
        k->listed = true;
        Seen s = k->seen;
        if (interface) {
            if (!k->asked || !same(*k->asked, *interface)) {
                k->gate = gate_of(list[i], k->configurations, *interface);
                k->asked = interface;
            }
            s.may_have_interface = k->gate == Known::Gate::has ||
                                   (k->gate == Known::Gate::by_active && may_have_now(list[i], *interface));
        }
        seen.push_back(std::move(s));
    }
    // Those gone from the bus: their objects may go now.
    std::erase_if(g_known, [](const Known& k) {
        if (k.listed) return false;
        libusb_unref_device(k.dev);
        return true;
    });
    libusb_free_device_list(list, 1);
    return seen;
}

std::optional<Device> find_first(uint16_t vendor_id, uint16_t product_id) {
    std::vector<Device> all = find_all(vendor_id, product_id);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

}  // namespace kv::usb

#include "tests/support/virtual_board.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
// sys/ioctl.h first: the usbdevfs request numbers are built with its _IO macros.
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bootrom/usb.h"
#include "tests/support/board_model.h"
#include "tests/support/usbfs_files.h"
#include "tests/support/fastboot_model.h"

namespace kv::vboard {
namespace {

using detail::Client;
using detail::FastbootModel;
using detail::Model;
using detail::OpenFile;
using detail::Reply;
using detail::Urb;

struct EndpointDesc {
    uint8_t address;
    uint8_t type;  // 2 bulk, 3 interrupt
};

std::vector<EndpointDesc> endpoints(DeviceSpec::Layout layout) {
    const EndpointDesc out{EP_BULK_OUT, 2}, in{EP_BULK_IN, 2};
    switch (layout) {
    case DeviceSpec::Layout::InFirst:
        return {in, out};
    case DeviceSpec::Layout::InterruptFirst:
        return {{EP_INT_IN, 3}, {EP_INT_OUT, 3}, out, in};
    case DeviceSpec::Layout::OutFirst:
        break;
    }
    return {out, in};
}

// Device descriptor and the one configuration, as sysfs `descriptors` holds them.
Bytes descriptors(const DeviceSpec& s) {
    auto lo = [](unsigned v) { return uint8_t(v & 0xFF); };
    auto hi = [](unsigned v) { return uint8_t(v >> 8); };
    Bytes d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, lo(s.vid), hi(s.vid), lo(s.pid), hi(s.pid),
               0x00, 0x01, 0, 0, uint8_t(s.serial.empty() ? 0 : 3), 1};
    uint8_t cls = 0xFF, sub = 0, proto = 0;
    if (s.mode == DeviceSpec::Mode::Fastboot) sub = 0x42, proto = 0x03;
    if (s.mode == DeviceSpec::Mode::UsbDisk) cls = 0x08, sub = 0x06, proto = 0x50;
    const auto eps = endpoints(s.layout);
    const unsigned total = 9 + 9 + 7 * unsigned(eps.size());
    Bytes c = {9, 2, lo(total), hi(total), 1, 1, 0, 0x80, 0xFA,
               9, 4, 0, 0, uint8_t(eps.size()), cls, sub, proto, 0};
    for (const auto& e : eps) {
        const unsigned packet = e.type == 2 ? 512 : 64;
        c.insert(c.end(), {7, 5, e.address, e.type, lo(packet), hi(packet),
                           uint8_t(e.type == 2 ? 0 : 4)});
    }
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

// What udev adds to a USB device's record (its usb_id and path_id builtins, run for
// every usb_device by 50-udev-default.rules), derived from the same sysfs attributes:
// pyudev, and so labgrid's udev matching, sees only these. The device descriptor has
// no manufacturer or product string, so the names are the ids in hex, as usb_id
// gives them. `port` is the kernel's name after the bus ("2" for 201-2); the bus hangs
// off the platform device HOST_CONTROLLER.
constexpr const char* HOST_CONTROLLER = "vboard";

std::string udev_properties(const DeviceSpec& s, const Bytes& desc, const std::string& port) {
    const std::string vid = printf_string("%04x", s.vid), pid = printf_string("%04x", s.pid);
    const std::string rev = printf_string("%02x%02x", desc[13], desc[12]);
    const std::string serial = vid + "_" + pid + (s.serial.empty() ? "" : "_" + s.serial);
    // Interface 0 is the only one; its class triple sits after the two 9-byte headers.
    const std::string ifs = printf_string(":%02x%02x%02x:", desc[18 + 9 + 5], desc[18 + 9 + 6], desc[18 + 9 + 7]);
    std::string e;
    for (const char* prefix : {"ID_", "ID_USB_"}) {
        e += printf_string("E: %sVENDOR=%s\nE: %sVENDOR_ENC=%s\nE: %sVENDOR_ID=%s\n", prefix, vid.c_str(), prefix,
                           vid.c_str(), prefix, vid.c_str());
        e += printf_string("E: %sMODEL=%s\nE: %sMODEL_ENC=%s\nE: %sMODEL_ID=%s\n", prefix, pid.c_str(), prefix,
                           pid.c_str(), prefix, pid.c_str());
        e += printf_string("E: %sREVISION=%s\nE: %sSERIAL=%s\n", prefix, rev.c_str(), prefix, serial.c_str());
        if (!s.serial.empty()) e += printf_string("E: %sSERIAL_SHORT=%s\n", prefix, s.serial.c_str());
    }
    e += "E: ID_BUS=usb\nE: ID_USB_INTERFACES=" + ifs + "\n";
    const std::string path = printf_string("platform-%s-usb-0:%s", HOST_CONTROLLER, port.c_str());
    std::string tag = path;
    for (char& c : tag)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    e += "E: ID_PATH=" + path + "\nE: ID_PATH_TAG=" + tag + "\n";
    return e;
}

std::string upper_hex(ByteView b) {
    std::string s;
    char t[3];
    for (uint8_t v : b) {
        snprintf(t, sizeof t, "%02X", v);
        s += t;
    }
    return s;
}


// Everything umockdev escapes in an A: value that we might put there.
std::string attr_escape(const std::string& v) {
    std::string s;
    for (char c : v) {
        if (c == '\\') s += "\\\\";
        else if (c == '\n') s += "\\n";
        else s += c;
    }
    return s;
}

// A synchronous bulk read (USBDEVFS_BULK) that nothing answers yet: its caller waits.
struct Held {
    UMockdevIoctlClient* client = nullptr;
    unsigned incarnation = 0;
    size_t wire = 0;
    uint64_t id = 0;  // for the tap
    uint8_t endpoint = 0;
};

}  // namespace

std::string vprintf_string(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

Bytes pattern_bytes(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

std::string printf_string(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vprintf_string(fmt, ap);
    va_end(ap);
    return out;
}

namespace detail {
struct Device;
// One enumeration of a device: the ioctl handler's data. A client of an earlier one
// finds the device gone.
struct Node {
    Device* dev = nullptr;
    unsigned incarnation = 0;
};

struct Device {
    VirtualBoard::Impl* board = nullptr;
    int id = 0;
    DeviceSpec spec;   // what it is now
    DeviceSpec added;  // what it was added as: its ids per mode and its life
    unsigned incarnation = 0;
    bool pulled = false;  // gone for good
    bool boot_seen = false;
    unsigned boots = 0;
    FastbootModel fastboot;
    std::optional<std::pair<Bytes, std::vector<Bl2Request>>> bl2;
    std::vector<Held> held;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<int> old_fifos;
    int port = 0;
    int devnum = 0;
    std::string name, syspath, devnode;
    Bytes desc;
    std::vector<EndpointDesc> eps;
    Model model{DeviceSpec::Mode::BootRom};
    std::vector<WireEntry> wire;
    size_t wire_base = 0;  // entries cleared before wire[0]
    std::vector<Fault> faults;
    detail::OpenFiles files;
    bool gone = false;
    bool removed = false;  // out of the testbed
    int fifo = -1;
    bool fifo_full = false;
    UMockdevIoctlBase* handler = nullptr;
    int last_request = -1;
    Bytes in_stream;      // what the device still has to send of its last bulk IN message
    Bytes out_stream;     // the part of a bulk OUT message that has come so far
    Responder responder;  // set: it answers, not the model
};
}  // namespace detail

using detail::Device;

struct VirtualBoard::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    mutable std::mutex mu;  // device state, shared with umockdev's thread
    std::mutex tb_mu;       // calls into the testbed
    std::vector<std::unique_ptr<Device>> devs;
    int next_port = 1;
    UrbTap tap;
    int next_devnum = 2;  // 1 would be the root hub's
    std::atomic<GMainContext*> context{nullptr};  // umockdev's, once seen
    const std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();

    // Work that must not run on umockdev's thread (re-enumerations) or that runs
    // later (a bulk transfer's time limit), on a thread of the board's own.
    std::mutex sched_mu;
    std::condition_variable sched_cv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks;
    std::thread sched;
    bool stopping = false;
    void later(unsigned ms, std::function<void()> fn);
    void stop_scheduler();

    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - born).count();
    }
    void enumerate(Device& d);
    void leave(Device& d, unsigned incarnation);
    void come_back(Device& d, unsigned incarnation, DeviceSpec spec);
    void effects(Device& d);

    Device& dev(int id) const {
        if (id < 0 || size_t(id) >= devs.size())
            throw std::out_of_range(printf_string("vboard: no device with id %d", id));
        return *devs[size_t(id)];
    }
    void remove_from_testbed(Device& d);
    void wait_visible(const Device& d, bool present);
};

namespace {

// libusb waits with poll() for POLLOUT on the node. A FIFO kept full reports no
// POLLOUT, so libusb sleeps; emptied, it wakes libusb to reap. (A plain file, as
// umockdev makes, is always ready, and libusb would spin.)
void fifo_update(Device& d) {
    if (d.fifo < 0) return;
    const bool want_full = !d.files.any_done();
    if (want_full == d.fifo_full) return;
    static const uint8_t filler[4096] = {};
    if (want_full) {
        while (write(d.fifo, filler, sizeof filler) > 0) {
        }
    } else {
        uint8_t sink[4096];
        while (read(d.fifo, sink, sizeof sink) > 0) {
        }
    }
    d.fifo_full = want_full;
}

UrbEvent event_of(const Device& d, const Urb& u, UrbEvent::Type type) {
    UrbEvent e;
    e.type = type;
    e.id = u.addr;
    e.devnum = uint8_t(d.devnum);
    e.xfer = u.xfer;
    e.endpoint = u.endpoint;
    return e;
}

void release_urb(Urb& u) {
    if (u.buf) g_object_unref(u.buf);
    g_object_unref(u.urb);
}

void record_status(Device& d, const Urb& u, int status) {
    if (u.wire >= d.wire_base) {
        WireEntry& e = d.wire[u.wire - d.wire_base];
        if (u.in) e.data = Bytes(u.answer.begin(), u.answer.begin() + ptrdiff_t(u.actual));
        switch (status) {
        case 0:
        case -EREMOTEIO:  // a short URB of a split read: its data came, the read ended there
            e.status = WireEntry::Status::Ok;
            break;
        case -EPIPE: e.status = WireEntry::Status::Stall; break;
        case -ENOENT:      // killed
        case -ECONNRESET:  // unlinked
            e.status = WireEntry::Status::Cancelled;
            break;
        case -ESHUTDOWN: e.status = WireEntry::Status::NoDevice; break;
        case -EOVERFLOW: e.status = WireEntry::Status::Overflow; break;
        default: e.status = WireEntry::Status::Refused; break;
        }
    }
}

void finish(Device& d, Urb u, int status, Bytes answer, size_t actual);

// A bulk transfer of a file that failed or ended short: the kernel unlinks the URBs
// that continue it and refuses later ones, until the file starts a new transfer there.
void cancel_bulk(Device& d, OpenFile& f, uint8_t bulk_addr) {
    std::vector<Urb> unlinked;
    bool new_transfer = false;
    for (auto it = f.waiting.begin(); it != f.waiting.end();) {
        if (it->bulk_addr != bulk_addr) {
            ++it;
            continue;
        }
        if (!it->continuation) {
            new_transfer = true;
            break;
        }
        unlinked.push_back(std::move(*it));
        it = f.waiting.erase(it);
    }
    if (!new_transfer) f.disabled_bulk |= uint32_t{1} << bulk_addr;
    for (Urb& u : unlinked) finish(d, std::move(u), -ECONNRESET, {}, 0);
}

// The answer waits in the submitting file, for that file alone to reap.
void finish(Device& d, Urb u, int status, Bytes answer, size_t actual) {
    u.status = status;
    u.actual = actual;
    u.answer = std::move(answer);
    if (d.board->tap) {
        UrbEvent c = event_of(d, u, UrbEvent::Type::Complete);
        c.status = status;
        c.length = uint32_t(actual);
        if (u.in) c.data.assign(u.answer.begin(), u.answer.begin() + ptrdiff_t(actual));
        d.board->tap(c);
    }
    record_status(d, u, status);
    const uint8_t bulk_addr = u.bulk_addr;
    OpenFile* f = d.files.find(u.file);
    if (f) f->done.push_back(std::move(u));
    else release_urb(u);
    if (f && bulk_addr && status < 0 && status != -ECONNRESET && status != -ENOENT)
        cancel_bulk(d, *f, bulk_addr);
}

// The device has acted on the transfer; its completion comes `ms` later, unless the
// host discards it first (then the task finds nothing).
void hold(Device& d, Urb u, int status, Bytes answer, size_t actual, unsigned ms) {
    u.status = status;
    u.answer = std::move(answer);
    u.actual = actual;
    const Client file = u.file;
    const size_t wire = u.wire;
    const unsigned inc = d.incarnation;
    d.files.of(file).waiting.push_back(std::move(u));
    Device* dev = &d;
    d.board->later(ms, [dev, file, wire, inc] {
        std::lock_guard lock(dev->board->mu);
        OpenFile* f = dev->files.find(file);
        if (dev->incarnation != inc || !f) return;
        for (auto it = f->waiting.begin(); it != f->waiting.end(); ++it) {
            if (it->wire != wire) continue;
            Urb held = std::move(*it);
            f->waiting.erase(it);
            const int st = held.status;
            const size_t n = held.actual;
            Bytes a = std::move(held.answer);
            finish(*dev, std::move(held), st, std::move(a), n);
            fifo_update(*dev);
            return;
        }
    });
}

// Bytes per packet of the endpoint: a read that is not whole packets cannot take a
// longer message without babble.
size_t packet_size(const Device& d, uint8_t endpoint) {
    for (const auto& e : d.eps)
        if (e.address == endpoint) return e.type == 3 ? 64 : 512;
    return 512;
}

// umockdev serves its clients on its testbed's thread and main context; a held client
// is completed there, whichever thread ends its wait. The context is learnt from the
// first call that thread makes into the handlers.
void note_context(std::atomic<GMainContext*>& context) {
    if (!context.load()) {
        GMainContext* c = g_main_context_ref_thread_default();
        GMainContext* none = nullptr;
        if (!context.compare_exchange_strong(none, c)) g_main_context_unref(c);
    }
}

// Completes a held client with an error.
void complete_held(Device& d, UMockdevIoctlClient* client, int err) {
    GMainContext* c = d.board->context.load();
    if (!c || g_main_context_is_owner(c)) {
        umockdev_ioctl_client_complete(client, -1, err);
        return;
    }
    g_object_ref(client);  // until the job has run
    struct Job {
        UMockdevIoctlClient* client;
        int err;
    };
    g_main_context_invoke_full(
        c, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            umockdev_ioctl_client_complete(j->client, -1, j->err);
            g_object_unref(j->client);
            return G_SOURCE_REMOVE;
        },
        new Job{client, err}, [](gpointer data) { delete static_cast<Job*>(data); });
}

void set_status(Device& d, size_t wire, WireEntry::Status status) {
    if (wire >= d.wire_base && wire - d.wire_base < d.wire.size())
        d.wire[wire - d.wire_base].status = status;
}

// The kernel makes a synchronous bulk transfer one URB, which usbmon shows as any other.
void tap_sync(const Device& d, uint64_t id, uint8_t endpoint, UrbEvent::Type type, int status,
              uint32_t length, ByteView data = {}) {
    if (!d.board->tap) return;
    UrbEvent e;
    e.type = type;
    e.id = id;
    e.devnum = uint8_t(d.devnum);
    e.endpoint = endpoint;
    e.xfer = 3;
    for (const auto& ep : d.eps)
        if (ep.address == endpoint && ep.type == 3) e.xfer = 1;
    e.status = status;
    e.length = length;
    e.data.assign(data.begin(), data.end());
    d.board->tap(e);
}

// The device is gone: everything pending ends as the kernel ends it on a disconnect.
void disconnect(Device& d) {
    d.gone = true;
    d.in_stream.clear();
    d.out_stream.clear();
    d.files.for_each_file([&](OpenFile& f) {
        std::vector<Urb> waiting = std::move(f.waiting);
        f.waiting.clear();
        for (Urb& u : waiting) finish(d, std::move(u), -ESHUTDOWN, {}, 0);
    });
    for (Held& h : d.held) {
        tap_sync(d, h.id, h.endpoint, UrbEvent::Type::Complete, -ESHUTDOWN, 0);
        set_status(d, h.wire, WireEntry::Status::NoDevice);
        complete_held(d, h.client, ENODEV);
    }
    d.held.clear();
}

struct Completion {
    long res = 0;
    int err = 0;
};

Completion fail_with(int err) { return {-1, err}; }

// The host's buffer holds `room` bytes: a longer answer is cut, as the kernel cuts it.
Completion respond_with(Device& d, Urb urb, UrbAnswer a, uint32_t room, bool& unplug_now) {
    switch (a.kind) {
    case UrbAnswer::Kind::Never:
        d.files.of(urb.file).waiting.push_back(std::move(urb));
        break;
    case UrbAnswer::Kind::Unplug:
        fprintf(stderr, "vboard: device %d unplugged in the middle of a transfer\n", d.id);
        disconnect(d);
        finish(d, std::move(urb), -ESHUTDOWN, {}, 0);
        unplug_now = true;
        break;
    case UrbAnswer::Kind::Complete: {
        if (a.data.size() > room) a.data.resize(room);
        const size_t n = urb.in ? a.data.size() : std::min<size_t>(a.taken, room);
        finish(d, std::move(urb), a.status, std::move(a.data), n);
        break;
    }
    }
    return {};
}

Completion submit(Device& d, Client client, UMockdevIoctlData* arg, bool& unplug_now) {
    d.files.of(client);  // the answer waits there
    GError* gerr = nullptr;
    UMockdevIoctlData* ud = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &gerr);
    if (!ud) {
        fprintf(stderr, "vboard: cannot read the URB: %s\n", gerr ? gerr->message : "?");
        g_clear_error(&gerr);
        return fail_with(EFAULT);
    }
    auto* u = reinterpret_cast<usbdevfs_urb*>(ud->data);
    const bool control = u->type == USBDEVFS_URB_TYPE_CONTROL;
    int refuse = 0;
    uint8_t ep_type = 0;
    if (d.gone) {
        refuse = ENODEV;
    } else if (u->buffer_length < 0 || u->type == USBDEVFS_URB_TYPE_ISO) {
        refuse = EINVAL;
    } else if (control) {
        if ((u->endpoint & 0x7F) != 0 || u->buffer_length < 8) refuse = EINVAL;
    } else {
        refuse = ENOENT;
        for (const auto& e : d.eps)
            if (e.address == u->endpoint) refuse = 0, ep_type = e.type;
        if (!refuse && u->type == USBDEVFS_URB_TYPE_INTERRUPT && ep_type != 3) refuse = EINVAL;
        // Every endpoint is interface 0's. Vendor requests to the device need no claim.
        if (!refuse) refuse = d.files.claim(client, 0);
    }
    UMockdevIoctlData* buf = nullptr;
    if (!refuse && u->buffer_length > 0) {
        buf = umockdev_ioctl_data_resolve(ud, offsetof(usbdevfs_urb, buffer),
                                          size_t(u->buffer_length), &gerr);
        if (!buf) {
            fprintf(stderr, "vboard: cannot read the URB buffer: %s\n",
                    gerr ? gerr->message : "?");
            g_clear_error(&gerr);
            refuse = EFAULT;
        }
    }

    WireEntry e;
    Transfer t;
    Bytes out;
    if (control) {
        e.kind = WireEntry::Kind::Control;
        t.control = true;
    }
    if (control && buf) {
        const uint8_t* s = buf->data;
        e.bmRequestType = s[0];
        e.bRequest = s[1];
        e.wValue = uint16_t(s[2] | s[3] << 8);
        e.wIndex = uint16_t(s[4] | s[5] << 8);
        e.wLength = uint16_t(s[6] | s[7] << 8);
        if (int(e.wLength) > u->buffer_length - 8) refuse = EINVAL;
        t.in = e.bmRequestType & 0x80;
        t.bmRequestType = e.bmRequestType;
        t.bRequest = e.bRequest;
        t.wValue = e.wValue;
        t.wIndex = e.wIndex;
        t.wLength = e.wLength;
        t.length = e.wLength;
        if (t.in) e.asked = e.wLength;
        else if (!refuse) out.assign(s + 8, s + 8 + e.wLength);
    } else if (!control) {
        e.kind = WireEntry::Kind::Bulk;
        e.endpoint = u->endpoint;
        t.endpoint = u->endpoint;
        t.in = u->endpoint & 0x80;
        t.length = uint32_t(std::max(0, u->buffer_length));
        t.last_request = d.last_request;
        if (t.in) e.asked = t.length;
        else if (buf) out.assign(buf->data, buf->data + u->buffer_length);
    }
    // The kernel's rule for split bulk transfers: a continuation of one that ended
    // early is refused before it reaches the bus (usbmon never sees it).
    const bool bulk = !control && ep_type == 2;
    const uint8_t bulk_addr = bulk ? uint8_t((u->endpoint & 0x0F) | ((u->endpoint & 0x80) >> 3)) : 0;
    const bool continuation = bulk && (u->flags & USBDEVFS_URB_BULK_CONTINUATION);
    if (!refuse && bulk) {
        OpenFile& f = d.files.of(client);
        if (!continuation) f.disabled_bulk &= ~(uint32_t{1} << bulk_addr);
        else if (f.disabled_bulk & (uint32_t{1} << bulk_addr)) {
            if (buf) g_object_unref(buf);
            g_object_unref(ud);
            return fail_with(EREMOTEIO);
        }
    }

    e.data = out;
    e.status = WireEntry::Status::Pending;
    d.wire.push_back(e);

    if (refuse) {
        d.wire.back().status =
            refuse == ENODEV ? WireEntry::Status::NoDevice : WireEntry::Status::Refused;
        if (buf) g_object_unref(buf);
        g_object_unref(ud);
        return fail_with(refuse);
    }
    if (control) d.last_request = e.bRequest;

    Urb urb;
    urb.file = client;
    urb.urb = ud;
    urb.buf = buf;
    urb.addr = ud->client_addr;
    urb.wire = d.wire_base + d.wire.size() - 1;
    urb.control = control;
    urb.in = t.in;
    urb.xfer = uint8_t(u->type);
    urb.endpoint = control ? (t.in ? 0x80 : 0x00) : u->endpoint;
    urb.flags = unsigned(u->flags);
    urb.bulk_addr = bulk_addr;
    urb.continuation = continuation;
    if (d.board->tap || d.responder) {
        UrbEvent s = event_of(d, urb, UrbEvent::Type::Submit);
        s.has_setup = control;
        if (control) std::copy_n(buf->data, 8, s.setup.begin());
        s.status = -EINPROGRESS;
        s.length = t.length;
        s.data = out;
        if (d.board->tap) d.board->tap(s);
        if (d.responder) return respond_with(d, std::move(urb), d.responder(s), s.length, unplug_now);
    }

    const std::optional<Fault> fault = detail::pick_fault(d.faults, t);
    using K = Fault::Kind;
    if (fault && fault->kind == K::NoAnswer) {
        d.files.of(client).waiting.push_back(std::move(urb));
        return {};
    }
    if (fault && fault->kind == K::Unplug) {
        fprintf(stderr, "vboard: device %d unplugged in the middle of a transfer\n", d.id);
        disconnect(d);
        finish(d, std::move(urb), -ESHUTDOWN, {}, 0);
        unplug_now = true;
        return {};
    }
    // The completion: at once, or held back.
    auto complete = [&](int status, Bytes answer, size_t n) {
        if (fault && fault->kind == K::Hold) hold(d, std::move(urb), status, std::move(answer), n, fault->hold_ms);
        else finish(d, std::move(urb), status, std::move(answer), n);
        return Completion{};
    };
    if (fault && fault->kind == K::Stall) return complete(-EPIPE, {}, 0);

    const bool shorten = fault && fault->kind == K::Short;
    // A control write whose data stage the device took only in part: the request is
    // not carried out.
    if (shorten && control && !t.in) return complete(0, {}, std::min<size_t>(fault->keep, e.wLength));
    if (shorten && !t.in && out.size() > fault->keep) out.resize(fault->keep);
    const bool fastboot = d.spec.mode == DeviceSpec::Mode::Fastboot;
    // A new request: whatever the device still had to send is dropped.
    if (control && !fastboot) {
        d.in_stream.clear();
        d.out_stream.clear();
    }
    const bool stream = !control && t.in && !fastboot;
    // A bulk OUT is a byte stream too: a block longer than a URB comes in parts, and a
    // short packet ends it.
    const size_t message = !control && !t.in && !fastboot ? d.model.bulk_out_message() : 0;
    Reply r;
    if (stream && !d.in_stream.empty()) {
        r.kind = Reply::Kind::Done;  // the rest of the message under way
    } else if (message) {
        d.out_stream.insert(d.out_stream.end(), out.begin(), out.end());
        r.kind = Reply::Kind::Done;
        r.taken = out.size();
        if (d.out_stream.size() >= message || out.size() % packet_size(d, u->endpoint) != 0) {
            r = d.model.bulk_out(d.out_stream);
            r.taken = r.kind == Reply::Kind::Done ? out.size() : 0;
            d.out_stream.clear();
        }
    } else {
        r = control   ? d.model.control(e.bmRequestType, e.bRequest, e.wValue, e.wIndex, e.wLength, out)
            : fastboot ? (t.in ? d.fastboot.bulk_in(t.length) : d.fastboot.bulk_out(out, d.board->seconds()))
            : t.in     ? d.model.bulk_in(t.length)
                       : d.model.bulk_out(out);
        if (stream) d.in_stream = std::move(r.data);
    }
    if (r.kind == Reply::Kind::Nak) {
        d.files.of(client).waiting.push_back(std::move(urb));
        return {};
    }
    if (r.kind == Reply::Kind::Stall) return complete(-EPIPE, {}, 0);
    if (!t.in) return complete(0, {}, control ? e.wLength : (shorten ? out.size() : r.taken));

    const bool replaced = fault && fault->kind == K::Replace;
    if (!stream) {
        Bytes answer = replaced ? fault->reply : std::move(r.data);
        if (shorten && answer.size() > fault->keep) answer.resize(fault->keep);
        int status = 0;
        if (answer.size() > t.length) {
            // A control answer stops at wLength; a bulk device that has more babbles.
            if (!control) status = -EOVERFLOW;
            answer.resize(t.length);
        }
        const size_t n = answer.size();
        return complete(status, std::move(answer), n);
    }

    // The URB takes what it holds of the message; whole packets leave the rest for the
    // next URB, a buffer that ends inside a packet babbles.
    Bytes& msg = d.in_stream;
    if (replaced) msg = fault->reply;
    if (shorten && msg.size() > fault->keep) msg.resize(fault->keep);
    const size_t room = t.length;
    detail::StreamRead got = detail::read_stream(msg, room, packet_size(d, u->endpoint));
    int status = 0;
    if (got.end == detail::StreamRead::End::Overflow) status = -EOVERFLOW;
    if (got.data.size() < room && (urb.flags & USBDEVFS_URB_SHORT_NOT_OK)) status = -EREMOTEIO;
    if (replaced || shorten) msg.clear();
    const size_t n = got.data.size();
    return complete(status, std::move(got.data), n);
}

// Pending URBs are released outside the lock, after the ioctl is completed.
Completion reap(Device& d, Client client, UMockdevIoctlData* arg, std::vector<GObject*>& unref) {
    OpenFile* file = d.files.find(client);
    if (!file || file->done.empty()) return fail_with(d.gone ? ENODEV : EAGAIN);
    GError* gerr = nullptr;
    UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &gerr);
    if (!p) {
        fprintf(stderr, "vboard: cannot resolve the reap pointer: %s\n",
                gerr ? gerr->message : "?");
        g_clear_error(&gerr);
        return fail_with(EFAULT);
    }
    Urb u = std::move(file->done.front());
    file->done.pop_front();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    urb->status = u.status;
    urb->actual_length = int(u.actual);
    if (u.in && u.actual && u.buf) memcpy(u.buf->data + (u.control ? 8 : 0), u.answer.data(), u.actual);
    umockdev_ioctl_data_set_ptr(p, 0, u.urb);
    unref.push_back(G_OBJECT(p));
    unref.push_back(G_OBJECT(u.urb));
    if (u.buf) unref.push_back(G_OBJECT(u.buf));
    return {};
}

Completion discard(Device& d, Client client, UMockdevIoctlData* arg) {
    if (d.gone) return fail_with(ENODEV);
    gulong addr = 0;
    memcpy(&addr, arg->data, sizeof addr);
    OpenFile* file = d.files.find(client);
    if (!file) return fail_with(EINVAL);
    for (auto it = file->waiting.begin(); it != file->waiting.end(); ++it) {
        if (it->addr != addr) continue;
        Urb u = std::move(*it);
        file->waiting.erase(it);
        finish(d, std::move(u), -ECONNRESET, {}, 0);  // an unlink, as usbfs does it
        return {};
    }
    return fail_with(EINVAL);  // already completed, or never submitted
}

bool read_uint(UMockdevIoctlData* arg, unsigned& value) {
    UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    if (!p) return false;
    memcpy(&value, p->data, sizeof value);
    g_object_unref(p);
    return true;
}

Completion log_simple(Device& d, WireEntry::Kind kind, unsigned value, int err) {
    WireEntry e;
    e.kind = kind;
    e.endpoint = uint8_t(value);
    e.status = err == 0        ? WireEntry::Status::Ok
               : err == ENODEV ? WireEntry::Status::NoDevice
                               : WireEntry::Status::Refused;
    d.wire.push_back(e);
    return err ? fail_with(err) : Completion{};
}

// USBDEVFS_BULK, which the real fastboot uses: one bulk transfer that its caller waits
// for. A read that nothing answers is held until the device goes (ENODEV) or the
// transfer's own time limit ends it (ETIMEDOUT; 0: no limit).
Completion bulk_sync(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool& held,
                     std::vector<GObject*>& unref) {
    if (d.gone) return fail_with(ENODEV);
    UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_bulktransfer), nullptr);
    if (!p) return fail_with(EFAULT);
    unref.push_back(G_OBJECT(p));
    usbdevfs_bulktransfer b;
    memcpy(&b, p->data, sizeof b);
    const bool known = std::any_of(d.eps.begin(), d.eps.end(),
                                   [&](const EndpointDesc& e) { return e.address == b.ep; });
    if (!known) return fail_with(ENOENT);
    UMockdevIoctlData* buf = nullptr;
    if (b.len > 0) {
        buf = umockdev_ioctl_data_resolve(p, offsetof(usbdevfs_bulktransfer, data), b.len, nullptr);
        if (!buf) return fail_with(EFAULT);
        unref.push_back(G_OBJECT(buf));
    }
    WireEntry e;
    e.kind = WireEntry::Kind::Bulk;
    e.endpoint = uint8_t(b.ep);
    const bool in = b.ep & 0x80;
    const bool fastboot = d.spec.mode == DeviceSpec::Mode::Fastboot;
    if (in) e.asked = b.len;
    else if (buf) e.data.assign(buf->data, buf->data + b.len);
    e.status = WireEntry::Status::Pending;
    d.wire.push_back(e);
    const size_t wire = d.wire_base + d.wire.size() - 1;
    static uint64_t next_id = 1;  // under the board's lock
    const uint64_t id = next_id++;
    using T = UrbEvent::Type;
    tap_sync(d, id, e.endpoint, T::Submit, -EINPROGRESS, b.len, e.data);

    Reply r = !fastboot ? (in ? d.model.bulk_in(b.len) : d.model.bulk_out(e.data))
              : in      ? d.fastboot.bulk_in(b.len)
                        : d.fastboot.bulk_out(e.data, d.board->seconds());
    if (r.kind == Reply::Kind::Stall) {
        tap_sync(d, id, e.endpoint, T::Complete, -EPIPE, 0);
        set_status(d, wire, WireEntry::Status::Stall);
        return fail_with(EPIPE);
    }
    if (r.kind == Reply::Kind::Nak) {
        d.held.push_back({client, d.incarnation, wire, id, e.endpoint});
        if (b.timeout > 0) {
            Device* dev = &d;
            d.board->later(b.timeout, [dev, client] {
                std::lock_guard lock(dev->board->mu);
                for (auto it = dev->held.begin(); it != dev->held.end(); ++it) {
                    if (it->client != client) continue;
                    tap_sync(*dev, it->id, it->endpoint, UrbEvent::Type::Complete, -ENOENT, 0);
                    set_status(*dev, it->wire, WireEntry::Status::Cancelled);
                    complete_held(*dev, client, ETIMEDOUT);
                    dev->held.erase(it);
                    return;
                }
            });
        }
        held = true;
        return {};
    }
    if (!in) {
        tap_sync(d, id, e.endpoint, T::Complete, 0, uint32_t(r.taken));
        set_status(d, wire, WireEntry::Status::Ok);
        return {long(r.taken), 0};
    }
    const size_t n = std::min<size_t>(r.data.size(), b.len);
    if (n) memcpy(buf->data, r.data.data(), n);
    d.wire.back().data.assign(r.data.begin(), r.data.begin() + ptrdiff_t(n));
    tap_sync(d, id, e.endpoint, T::Complete, r.data.size() > b.len ? -EOVERFLOW : 0, uint32_t(n),
             d.wire.back().data);
    if (r.data.size() > b.len) {
        set_status(d, wire, WireEntry::Status::Overflow);
        return fail_with(EOVERFLOW);
    }
    set_status(d, wire, WireEntry::Status::Ok);
    return {long(n), 0};
}

Completion handle(Device& d, Client client, gulong request, UMockdevIoctlData* arg,
                  bool& unplug_now, std::vector<GObject*>& unref) {
    switch (request) {
    case USBDEVFS_SUBMITURB:
        return submit(d, client, arg, unplug_now);
    case USBDEVFS_REAPURB:  // never blocks here: libusb only reaps when poll() said so
    case USBDEVFS_REAPURBNDELAY:
        return reap(d, client, arg, unref);
    case USBDEVFS_DISCARDURB:
        return discard(d, client, arg);
    default:
        break;
    }
    if (d.gone) return fail_with(ENODEV);
    unsigned value = 0;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (!p) return fail_with(EFAULT);
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        memcpy(p->data, &caps, sizeof caps);
        unref.push_back(G_OBJECT(p));
        return {};
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        if (!read_uint(arg, value)) return fail_with(EFAULT);
        if (request == USBDEVFS_CLAIMINTERFACE)
            return log_simple(d, WireEntry::Kind::Claim, value,
                              value == 0 ? d.files.claim(client, value) : ENOENT);
        return log_simple(d, WireEntry::Kind::Release, value,
                          value == 0 ? d.files.release(client, value) : ENOENT);
    case USBDEVFS_CLEAR_HALT:
        if (!read_uint(arg, value)) return fail_with(EFAULT);
        return log_simple(d, WireEntry::Kind::ClearHalt, value, 0);
    case USBDEVFS_RESET:
        return log_simple(d, WireEntry::Kind::Reset, 0, 0);
    case USBDEVFS_RESETEP:
        return {};
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // driver disconnect/connect
        return fail_with(ENODATA);  // no kernel driver is bound
    case USBDEVFS_SETCONFIGURATION:
        if (!read_uint(arg, value)) return fail_with(EFAULT);
        return value == 1 ? Completion{} : fail_with(EINVAL);
    case USBDEVFS_SETINTERFACE: {
        UMockdevIoctlData* p =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
        if (!p) return fail_with(EFAULT);
        usbdevfs_setinterface si;
        memcpy(&si, p->data, sizeof si);
        g_object_unref(p);
        return si.interface == 0 && si.altsetting == 0 ? Completion{} : fail_with(EINVAL);
    }
    case USBDEVFS_CONNECTINFO: {
        UMockdevIoctlData* p =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), nullptr);
        if (!p) return fail_with(EFAULT);
        usbdevfs_connectinfo ci{unsigned(d.devnum), 0};
        memcpy(p->data, &ci, sizeof ci);
        unref.push_back(G_OBJECT(p));
        return {};
    }
    case USBDEVFS_GET_SPEED:
        return {3, 0};  // USB_SPEED_HIGH
    default:
        fprintf(stderr, "vboard: device %d: unhandled usbdevfs ioctl 0x%lx\n", d.id, request);
        return fail_with(ENOTTY);
    }
}

// umockdev tells of a client that has gone by no signal: it marks the client
// disconnected, or, when the client died in the middle of an ioctl, drops it without
// that. The board holds a reference of its own to every client; a client that only
// the board still holds has gone too.
bool client_gone(Client c) {
    return !umockdev_ioctl_client_get_connected(c) || g_atomic_int_get(&G_OBJECT(c)->ref_count) == 1;
}

// A file that is closed, or whose process has died: the kernel kills the URBs it
// still has on the device, forgets those it never reaped, and releases its claims.
// Every event of the device first sweeps the files of clients that have gone.
void sweep_closed(Device& d, std::vector<GObject*>& unref) {
    for (Client c : d.files.clients()) {
        if (!client_gone(c)) continue;
        OpenFile file = d.files.close(c);
        for (Urb& u : file.waiting) {
            if (d.board->tap) {
                UrbEvent c = event_of(d, u, UrbEvent::Type::Complete);
                c.status = -ENOENT;
                d.board->tap(c);
            }
            record_status(d, u, -ENOENT);
            release_urb(u);
        }
        for (Urb& u : file.done) release_urb(u);
        std::erase_if(d.held, [&](const Held& h) {
            if (h.client == c) set_status(d, h.wire, WireEntry::Status::Cancelled);
            return h.client == c;
        });
        unref.push_back(G_OBJECT(c));
    }
    fifo_update(d);
}

// The board keeps a reference to each client, so that it can ask later whether the
// client is still there.
void track(Device& d, Client client, std::vector<GObject*>& unref) {
    sweep_closed(d, unref);
    if (!d.files.find(client)) {
        g_object_ref(client);
        d.files.of(client);
    }
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    const detail::Node& node = *static_cast<detail::Node*>(data);
    Device& d = *node.dev;
    note_context(d.board->context);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    bool unplug_now = false, held = false;
    std::vector<GObject*> unref;
    Completion c;
    {
        std::lock_guard lock(d.board->mu);
        track(d, client, unref);
        if (node.incarnation != d.incarnation)
            c = fail_with(ENODEV);  // a client of the device before it came back
        else if (request == USBDEVFS_BULK)
            c = bulk_sync(d, client, arg, held, unref);
        else
            c = handle(d, client, request, arg, unplug_now, unref);
        if (!unplug_now) fifo_update(d);
        if (node.incarnation == d.incarnation) d.board->effects(d);
    }
    if (held) {
        for (GObject* o : unref) g_object_unref(o);
        return TRUE;
    }
    if (unplug_now) {
        // Out of the enumeration before the host learns of the failure.
        d.board->remove_from_testbed(d);
        std::lock_guard lock(d.board->mu);
        fifo_update(d);
    }
    umockdev_ioctl_client_complete(client, c.res, c.err);
    for (GObject* o : unref) g_object_unref(o);
    return TRUE;
}

// read() of a usbfs node gives the descriptors, as the kernel's does (the real
// fastboot reads every node it finds).
gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    Device& d = *static_cast<detail::Node*>(data)->dev;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    size_t n = 0;
    std::vector<GObject*> unref;
    {
        std::lock_guard lock(d.board->mu);
        track(d, client, unref);
        size_t& pos = d.files.of(client).read_pos;
        n = std::min(size_t(arg->data_len), d.desc.size() - std::min(pos, d.desc.size()));
        memcpy(arg->data, d.desc.data() + pos, n);
        pos += n;
    }
    umockdev_ioctl_client_complete(client, long(n), 0);
    for (GObject* o : unref) g_object_unref(o);
    return TRUE;
}

}  // namespace

void VirtualBoard::Impl::remove_from_testbed(Device& d) {
    std::string node;
    {
        std::lock_guard lock(mu);
        if (d.removed) return;
        d.removed = true;
        node = root + d.devnode;
    }
    std::lock_guard lock(tb_mu);
    umockdev_testbed_uevent(testbed, d.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, d.syspath.c_str());
    // The kernel takes the node away too; fastboot waits for that after a reboot.
    unlink(node.c_str());
}

void VirtualBoard::Impl::wait_visible(const Device& d, bool present) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool seen;
        try {
            auto found = kv::usb::find_first(d.spec.vid, d.spec.pid);
            // With another device of the same ids listed first, ours cannot be told
            // apart: the uevent reached libusb synchronously all the same.
            seen = present ? found.has_value()
                           : found && found->bus_number() == BUS &&
                                 found->device_address() == d.devnum;
            if (!present) seen = !seen;
        } catch (const std::exception& e) {
            fprintf(stderr, "vboard: cannot list USB devices: %s\n", e.what());
            return;
        }
        if (seen) return;
        if (clock::now() > deadline)
            throw std::runtime_error(printf_string(
                "vboard: device %d (%04x:%04x) still %s in libusb's list after 2 s", d.id,
                d.spec.vid, d.spec.pid, present ? "missing" : "present"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {
std::atomic<int> g_boards{0};
}

VirtualBoard::VirtualBoard() : impl_(std::make_unique<Impl>()) {
    // Two testbeds would fight over the one emulated /sys and /dev of the process.
    if (g_boards.fetch_add(1) != 0) {
        g_boards.fetch_sub(1);
        throw std::logic_error("vboard: a second VirtualBoard while one lives");
    }
    // A context made before the testbed would not see it.
    kv::usb::release_context();
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
    // The bus's host controller, for udev's path_id: ID_PATH names a port only under a
    // parent it knows. No root hub: libusb, lsusb and fastboot would list it.
    GError* err = nullptr;
    const std::string hc = printf_string("P: /devices/platform/%s\nE: SUBSYSTEM=platform\n", HOST_CONTROLLER);
    if (!umockdev_testbed_add_from_string(impl_->testbed, hc.c_str(), &err)) {
        std::string msg = printf_string("vboard: bad host controller record: %s", err ? err->message : "?");
        g_clear_error(&err);
        g_object_unref(impl_->testbed);
        g_boards.fetch_sub(1);
        throw std::runtime_error(msg);
    }
}

VirtualBoard::~VirtualBoard() {
    impl_->stop_scheduler();
    // libusb first: it holds the nodes open and the testbed's sockets.
    kv::usb::release_context();
    {
        std::lock_guard lock(impl_->mu);
        for (auto& d : impl_->devs) {
            d->held.clear();
            for (Client c : d->files.clients()) {
                OpenFile f = d->files.close(c);
                for (Urb& u : f.waiting) release_urb(u);
                for (Urb& u : f.done) release_urb(u);
                g_object_unref(c);
            }
        }
    }
    g_object_unref(impl_->testbed);
    if (GMainContext* c = impl_->context.load()) g_main_context_unref(c);
    for (auto& d : impl_->devs) {
        if (d->handler) g_object_unref(d->handler);
        if (d->fifo >= 0) close(d->fifo);
        for (int fd : d->old_fifos) close(fd);
    }
    g_boards.fetch_sub(1);
}

// Puts the device's current spec on the bus: its record, its ioctl handler and its
// node, a FIFO (see fifo_update).
void VirtualBoard::Impl::enumerate(Device& d) {
    std::string rec;
    detail::Node* node = nullptr;
    {
        std::lock_guard lock(mu);
        const DeviceSpec& spec = d.spec;
        d.devnum = next_devnum++;
        d.devnode = printf_string("/dev/bus/usb/%03d/%03d", BUS, d.devnum);
        d.desc = descriptors(spec);
        d.eps = endpoints(spec.layout);
        d.nodes.push_back(std::make_unique<detail::Node>(detail::Node{&d, d.incarnation}));
        node = d.nodes.back().get();
        rec = printf_string(
            "P: %s\nN: %s=%s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\n"
            "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/100\n"
            "A: busnum=%d\\n\nA: devnum=%d\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n"
            "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%02x%02x\\n\n",
            d.syspath.substr(4).c_str(), d.devnode.substr(5).c_str(), upper_hex(d.desc).c_str(),
            d.devnode.c_str(), BUS, d.devnum, spec.vid, spec.pid, BUS, d.devnum, spec.vid,
            spec.pid, d.desc[13], d.desc[12]);
        if (!spec.serial.empty()) rec += "A: serial=" + attr_escape(spec.serial) + "\\n\n";
        rec += udev_properties(spec, d.desc, d.name.substr(d.name.find('-') + 1));
        rec += "H: descriptors=" + upper_hex(d.desc) + "\n";
    }
    {
        std::lock_guard tb_lock(tb_mu);
        GError* err = nullptr;
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), node);
        g_signal_connect(handler, "handle-read", G_CALLBACK(on_read), node);
        {
            std::lock_guard lock(mu);
            if (d.handler) g_object_unref(d.handler);
            d.handler = handler;
        }
        if (!umockdev_testbed_attach_ioctl(testbed, d.devnode.c_str(), handler, &err)) {
            std::string msg = printf_string("vboard: cannot attach to %s: %s", d.devnode.c_str(),
                                            err ? err->message : "?");
            g_clear_error(&err);
            throw std::runtime_error(msg);
        }
        // The record synthesises the "add" uevent itself.
        if (!umockdev_testbed_add_from_string(testbed, rec.c_str(), &err)) {
            std::string msg =
                printf_string("vboard: bad device record: %s", err ? err->message : "?");
            g_clear_error(&err);
            throw std::runtime_error(msg);
        }
    }
    const std::string path = root + d.devnode;
    if (unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error(printf_string("vboard: cannot make the FIFO %s: %s",
                                               path.c_str(), strerror(errno)));
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(printf_string("vboard: cannot open the FIFO %s: %s",
                                               path.c_str(), strerror(errno)));
    fcntl(fd, F_SETPIPE_SZ, 4096);  // one page: one write fills it
    std::lock_guard lock(mu);
    if (d.fifo >= 0) d.old_fifos.push_back(d.fifo);
    d.fifo = fd;
    d.fifo_full = false;
    d.removed = false;
    fifo_update(d);
}

int VirtualBoard::add(const DeviceSpec& spec) {
    auto owned = std::make_unique<Device>();
    Device& d = *owned;
    d.board = impl_.get();
    d.spec = d.added = spec;
    d.model = Model(spec.mode);
    d.fastboot = FastbootModel(spec.mode == DeviceSpec::Mode::Fastboot ? spec.serial
                                                                       : spec.fastboot_serial);
    d.port = impl_->next_port++;
    d.name = printf_string("%d-%d", BUS, d.port);
    d.syspath = printf_string("/sys/devices/platform/%s/usb%d/", HOST_CONTROLLER, BUS) + d.name;
    {
        std::lock_guard lock(impl_->mu);
        d.id = int(impl_->devs.size());
        impl_->devs.push_back(std::move(owned));
    }
    impl_->enumerate(d);
    impl_->wait_visible(d, true);
    return d.id;
}

void VirtualBoard::Impl::later(unsigned ms, std::function<void()> fn) {
    std::lock_guard lock(sched_mu);
    if (stopping) return;
    if (!sched.joinable()) {
        sched = std::thread([this] {
            std::unique_lock lk(sched_mu);
            while (!stopping) {
                if (tasks.empty()) {
                    sched_cv.wait(lk);
                    continue;
                }
                const auto at = tasks.begin()->first;
                if (std::chrono::steady_clock::now() < at) {
                    sched_cv.wait_until(lk, at);
                    continue;
                }
                auto task = std::move(tasks.begin()->second);
                tasks.erase(tasks.begin());
                lk.unlock();
                try {
                    task();
                } catch (const std::exception& e) {
                    fprintf(stderr, "vboard: %s\n", e.what());
                }
                lk.lock();
            }
        });
    }
    tasks.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    sched_cv.notify_all();
}

void VirtualBoard::Impl::stop_scheduler() {
    {
        std::lock_guard lock(sched_mu);
        stopping = true;
        tasks.clear();
    }
    sched_cv.notify_all();
    if (sched.joinable()) sched.join();
}

// What the last transfer set off, under mu: the board leaving once BL2 has ended or
// fastboot said so, and coming back as its life says.
void VirtualBoard::Impl::effects(Device& d) {
    // Long enough for the host to take the last answer; a real board needs far longer.
    constexpr unsigned LEAVE_MS = 20;
    const unsigned inc = d.incarnation;
    std::optional<DeviceSpec> next;
    bool leaves = false;
    using A = DeviceSpec::AfterBoot;
    if (d.spec.mode == DeviceSpec::Mode::BootRom && !d.boot_seen && d.model.booted()) {
        d.boot_seen = true;
        ++d.boots;
        leaves = d.added.after_boot != A::Stay;
        if (d.added.after_boot == A::Fastboot) next = fastboot_mode(d.added.fastboot_serial);
        if (d.added.after_boot == A::UsbDisk) next = usb_disk();
    }
    switch (d.fastboot.take_effect()) {
    case FastbootModel::Effect::Unplug:
        d.pulled = true;
        leaves = true;
        break;
    case FastbootModel::Effect::Reboot:
        leaves = true;
        if (d.fastboot.bootloader_erased()) {
            next = d.added.mode == DeviceSpec::Mode::BootRom ? d.added : DeviceSpec{};
        } else {
            next = d.spec;
        }
        break;
    case FastbootModel::Effect::None:
        break;
    }
    if (!leaves) return;
    Device* dev = &d;
    later(LEAVE_MS, [this, dev, inc] { leave(*dev, inc); });
    if (next) later(LEAVE_MS + d.added.restart_ms, [this, dev, inc, spec = *next] {
        come_back(*dev, inc, spec);
    });
}

void VirtualBoard::Impl::leave(Device& d, unsigned inc) {
    {
        std::lock_guard lock(mu);
        if (d.incarnation != inc || d.gone) return;
        disconnect(d);
        fifo_update(d);
    }
    remove_from_testbed(d);
}

void VirtualBoard::Impl::come_back(Device& d, unsigned inc, DeviceSpec spec) {
    {
        std::lock_guard lock(mu);
        if (d.incarnation != inc || d.pulled || !d.removed) return;
        ++d.incarnation;
        // What was in flight died with the old enumeration.
        d.files.for_each_file([](OpenFile& f) {
            for (Urb& u : f.done) release_urb(u);
            for (Urb& u : f.waiting) release_urb(u);
            f.done.clear();
            f.waiting.clear();
        });
        d.spec = spec;
        d.model = Model(spec.mode);
        if (d.bl2) d.model.set_bl2(d.bl2->first, d.bl2->second);
        d.fastboot.reset_session();
        d.boot_seen = false;
        d.gone = false;
        d.last_request = -1;
        d.in_stream.clear();
        d.out_stream.clear();
    }
    {
        std::lock_guard tb_lock(tb_mu);
        umockdev_testbed_detach_ioctl(testbed, d.devnode.c_str(), nullptr);
    }
    enumerate(d);
}

void VirtualBoard::unplug(int id) {
    Device& d = impl_->dev(id);
    {
        std::lock_guard lock(impl_->mu);
        d.pulled = true;
        disconnect(d);
        fifo_update(d);
    }
    impl_->remove_from_testbed(d);
    impl_->wait_visible(d, false);
}

uint8_t VirtualBoard::devnum(int id) const { return uint8_t(impl_->dev(id).devnum); }
std::string VirtualBoard::syspath(int id) const { return impl_->dev(id).syspath; }
std::string VirtualBoard::devnode(int id) const { return impl_->dev(id).devnode; }
std::string VirtualBoard::root_dir() const { return impl_->root; }

void VirtualBoard::set_attribute(const std::string& name, const std::string& value, int id) {
    const Device& d = impl_->dev(id);
    std::lock_guard lock(impl_->tb_mu);
    umockdev_testbed_set_attribute(impl_->testbed, d.syspath.c_str(), name.c_str(), value.c_str());
}

void VirtualBoard::set_identity(Bytes reply, int id) {
    std::lock_guard lock(impl_->mu);
    impl_->dev(id).model.identity = std::move(reply);
}

Bytes VirtualBoard::memory(uint32_t address, size_t length, int id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev(id).model.memory.read(address, length);
}

void VirtualBoard::poke(uint32_t address, ByteView data, int id) {
    std::lock_guard lock(impl_->mu);
    impl_->dev(id).model.memory.write(address, data);
}

std::optional<uint32_t> VirtualBoard::run_word(int id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev(id).model.run_word;
}

void VirtualBoard::set_bl2(Bytes image, std::vector<Bl2Request> script, int id) {
    std::lock_guard lock(impl_->mu);
    Device& d = impl_->dev(id);
    d.bl2.emplace(image, script);  // for each time it comes back in the boot ROM
    d.model.set_bl2(std::move(image), std::move(script));
}

bool VirtualBoard::booted(int id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev(id).model.booted();
}

unsigned VirtualBoard::bl2_served(int id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev(id).model.served();
}

std::string VirtualBoard::error(int id) const {
    std::lock_guard lock(impl_->mu);
    const Device& d = impl_->dev(id);
    return d.model.error.empty() ? d.fastboot.error : d.model.error;
}

std::vector<FastbootCommand> VirtualBoard::fastboot_commands(int id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev(id).fastboot.commands;
}

void VirtualBoard::inject(FastbootFault fault, int id) {
    std::lock_guard lock(impl_->mu);
    impl_->dev(id).fastboot.faults.push_back(std::move(fault));
}

DeviceSpec::Mode VirtualBoard::mode(int id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev(id).spec.mode;
}

bool VirtualBoard::present(int id) const {
    std::lock_guard lock(impl_->mu);
    return !impl_->dev(id).removed;
}

bool VirtualBoard::gone_for_good(int id) const {
    std::lock_guard lock(impl_->mu);
    const Device& d = impl_->dev(id);
    return d.pulled || (d.removed && d.spec.mode == DeviceSpec::Mode::BootRom &&
                        d.added.after_boot == DeviceSpec::AfterBoot::Gone && d.boot_seen);
}

unsigned VirtualBoard::boots(int id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev(id).boots;
}

bool VirtualBoard::wait_for(std::optional<DeviceSpec::Mode> mode, int timeout_ms, int id) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard lock(impl_->mu);
            const Device& d = impl_->dev(id);
            if (mode ? !d.removed && d.spec.mode == *mode : d.removed) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

unsigned VirtualBoard::open_files(int id) const {
    std::lock_guard lock(impl_->mu);
    unsigned n = 0;
    for (Client c : impl_->dev(id).files.clients()) n += client_gone(c) ? 0 : 1;
    return n;
}

std::vector<WireEntry> VirtualBoard::wire(int id) const {
    std::lock_guard lock(impl_->mu);
    return impl_->dev(id).wire;
}

std::vector<WireEntry> VirtualBoard::transfers(int id) const {
    std::vector<WireEntry> out;
    for (WireEntry& e : wire(id))
        if (e.kind != WireEntry::Kind::Claim && e.kind != WireEntry::Kind::Release) out.push_back(std::move(e));
    return out;
}

void VirtualBoard::clear_wire(int id) {
    std::lock_guard lock(impl_->mu);
    Device& d = impl_->dev(id);
    d.wire_base += d.wire.size();
    d.wire.clear();
}

void VirtualBoard::inject(Fault fault, int id) {
    std::lock_guard lock(impl_->mu);
    impl_->dev(id).faults.push_back(std::move(fault));
}

void VirtualBoard::tap(UrbTap tap) {
    std::lock_guard lock(impl_->mu);
    impl_->tap = std::move(tap);
}

void VirtualBoard::respond(Responder responder, int id) {
    std::lock_guard lock(impl_->mu);
    impl_->dev(id).responder = std::move(responder);
}

void VirtualBoard::clear_faults(int id) {
    std::lock_guard lock(impl_->mu);
    impl_->dev(id).faults.clear();
}

// ---- descriptions of the board's other modes, matches, faults, wire entries ----

DeviceSpec usb_disk() {
    DeviceSpec s;
    s.pid = 0x2200;
    s.mode = DeviceSpec::Mode::UsbDisk;
    return s;
}

DeviceSpec fastboot_mode(std::string serial) {
    DeviceSpec s;
    s.vid = 0x18d1;
    s.pid = 0x4ee0;
    s.mode = DeviceSpec::Mode::Fastboot;
    s.serial = s.fastboot_serial = std::move(serial);
    return s;
}

DeviceSpec bystander() {
    DeviceSpec s = fastboot_mode(BYSTANDER_SERIAL);
    s.vid = 0x2717;
    s.pid = 0xff48;
    return s;
}

const std::vector<std::string> ERASE_AS_RECEIVED = {
    "flashing unlock",        "flashing unlock_critical", "erase:bootloader", "erase:bootloader-boot0",
    "erase:bootloader-boot1", "oem store init 3",         "reboot"};

std::vector<std::string> VirtualBoard::commands_sent(int id) const {
    std::vector<std::string> out;
    for (const auto& c : fastboot_commands(id))
        if (c.text.rfind("getvar:", 0) != 0) out.push_back(c.text);
    return out;
}

FastbootFault fastboot_fail(std::string command, std::string reason) {
    return {FastbootFault::Kind::Fail, std::move(command), std::move(reason), false};
}
FastbootFault fastboot_no_answer(std::string command) {
    return {FastbootFault::Kind::NoAnswer, std::move(command), {}, false};
}
FastbootFault fastboot_unplug_after(std::string command) {
    return {FastbootFault::Kind::UnplugAfter, std::move(command), {}, false};
}

namespace match {
Match any() {
    return [](const Transfer&) { return true; };
}
Match control(uint8_t bRequest) {
    return [=](const Transfer& t) { return t.control && t.bRequest == bRequest; };
}
Match bulk_out() {
    return [](const Transfer& t) { return !t.control && !t.in; };
}
Match bulk_in() {
    return [](const Transfer& t) { return !t.control && t.in; };
}
Match bulk_out_after(uint8_t bRequest) {
    return [=](const Transfer& t) { return !t.control && !t.in && t.last_request == bRequest; };
}
Match bulk_in_after(uint8_t bRequest) {
    return [=](const Transfer& t) { return !t.control && t.in && t.last_request == bRequest; };
}
Match nth(Match m, unsigned n) {
    auto seen = std::make_shared<unsigned>(0);
    return [=](const Transfer& t) { return m(t) && ++*seen == n; };
}
Match nth_bulk_out(unsigned n) { return nth(bulk_out(), n); }
Match nth_bulk_in(unsigned n) { return nth(bulk_in(), n); }
}  // namespace match

Fault no_answer(Match when) { return {Fault::Kind::NoAnswer, std::move(when), false, 0, {}}; }
Fault stall(Match when) { return {Fault::Kind::Stall, std::move(when), false, 0, {}}; }
Fault unplug_on(Match when) { return {Fault::Kind::Unplug, std::move(when), false, 0, {}}; }
Fault short_reply(Match when, size_t keep) {
    return {Fault::Kind::Short, std::move(when), false, keep, {}};
}
Fault replace(Match when, Bytes reply) {
    return {Fault::Kind::Replace, std::move(when), false, 0, std::move(reply)};
}
Fault hold_back(Match when, unsigned ms) { return {Fault::Kind::Hold, std::move(when), false, 0, {}, ms}; }
Fault no_bl2_request() { return no_answer(match::bulk_in_after(0x50)); }

bool WireEntry::in() const {
    if (kind == Kind::Control) return bmRequestType & 0x80;
    if (kind == Kind::Bulk) return endpoint & 0x80;
    return false;
}

WireEntry control_out(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                      Bytes data) {
    WireEntry e;
    e.bmRequestType = bmRequestType;
    e.bRequest = bRequest;
    e.wValue = wValue;
    e.wIndex = wIndex;
    e.wLength = uint16_t(data.size());
    e.data = std::move(data);
    return e;
}

WireEntry control_in(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                     uint16_t wLength, Bytes answer) {
    WireEntry e = control_out(bmRequestType, bRequest, wValue, wIndex, std::move(answer));
    e.wLength = wLength;
    e.asked = wLength;
    return e;
}

WireEntry bulk_out(uint8_t endpoint, Bytes data) {
    WireEntry e;
    e.kind = WireEntry::Kind::Bulk;
    e.endpoint = endpoint;
    e.data = std::move(data);
    return e;
}

WireEntry bulk_in(uint8_t endpoint, uint32_t asked, Bytes answer) {
    WireEntry e = bulk_out(endpoint, std::move(answer));
    e.asked = asked;
    return e;
}

WireEntry claim(unsigned interface) {
    WireEntry e;
    e.kind = WireEntry::Kind::Claim;
    e.endpoint = uint8_t(interface);
    return e;
}

WireEntry release(unsigned interface) {
    WireEntry e = claim(interface);
    e.kind = WireEntry::Kind::Release;
    return e;
}

namespace {
const char* status_name(WireEntry::Status s) {
    switch (s) {
    case WireEntry::Status::Ok: return "ok";
    case WireEntry::Status::Stall: return "STALL";
    case WireEntry::Status::Cancelled: return "CANCELLED";
    case WireEntry::Status::NoDevice: return "NO_DEVICE";
    case WireEntry::Status::Overflow: return "OVERFLOW";
    case WireEntry::Status::Refused: return "REFUSED";
    case WireEntry::Status::Pending: return "PENDING";
    }
    return "?";
}

std::string data_text(const Bytes& b) {
    std::string s = "[";
    char t[8];
    auto add = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            snprintf(t, sizeof t, s.size() > 1 ? " %02x" : "%02x", b[i]);
            s += t;
        }
    };
    if (b.size() <= 32) {
        add(0, b.size());
    } else {
        add(0, 16);
        s += " ...";
        add(b.size() - 8, b.size());
        snprintf(t, sizeof t, "] (");
        s += t;
        s += std::to_string(b.size()) + " bytes)";
        return s;
    }
    return s + "]";
}
}  // namespace

std::string to_string(const WireEntry& e) {
    switch (e.kind) {
    case WireEntry::Kind::Control:
        return printf_string("CTRL %02x %02x %04x %04x len %u %s %s %s", e.bmRequestType,
                             e.bRequest, e.wValue, e.wIndex, e.wLength, e.in() ? "IN" : "OUT",
                             data_text(e.data).c_str(), status_name(e.status));
    case WireEntry::Kind::Bulk:
        if (e.in())
            return printf_string("BULK %02x IN asked %u %s %s", e.endpoint, e.asked,
                                 data_text(e.data).c_str(), status_name(e.status));
        return printf_string("BULK %02x OUT %s %s", e.endpoint, data_text(e.data).c_str(),
                             status_name(e.status));
    case WireEntry::Kind::Claim:
        return printf_string("CLAIM %u %s", e.endpoint, status_name(e.status));
    case WireEntry::Kind::Release:
        return printf_string("RELEASE %u %s", e.endpoint, status_name(e.status));
    case WireEntry::Kind::ClearHalt:
        return printf_string("CLEAR_HALT %02x %s", e.endpoint, status_name(e.status));
    case WireEntry::Kind::Reset:
        return printf_string("RESET %s", status_name(e.status));
    }
    return "?";
}

std::string to_string(const std::vector<WireEntry>& log) {
    std::string s;
    for (const auto& e : log) s += to_string(e) + "\n";
    return s;
}

std::ostream& operator<<(std::ostream& os, const WireEntry& e) { return os << to_string(e); }

}  // namespace kv::vboard

// umockdev delivers a uevent to every process on the emulated bus that listens for
// them (libusb's udev monitor: ours, and those of children such as lsusb or kvboot).
// It finds their sockets, connects to each and sends; a child that exits meanwhile
// makes the connect or the send fail, and umockdev then aborts the whole test process.
// A listener that has gone needs no event: such a connect and its send count as done.
namespace {

std::mutex g_gone_mutex;
std::vector<int> g_gone_listeners;  // sockets whose connect found the listener gone

bool is_uevent_listener(const sockaddr* addr, socklen_t len) {
    if (!addr || addr->sa_family != AF_UNIX || len <= sizeof(sa_family_t)) return false;
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    const std::string path(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path));
    const char* root = getenv("UMOCKDEV_DIR");
    if (!root || path.rfind(std::string(root) + "/event", 0) != 0) return false;
    return true;
}

bool take_gone(int fd) {
    std::lock_guard lock(g_gone_mutex);
    auto it = std::find(g_gone_listeners.begin(), g_gone_listeners.end(), fd);
    if (it == g_gone_listeners.end()) return false;
    g_gone_listeners.erase(it);
    return true;
}

ssize_t message_length(const struct msghdr* msg) {
    ssize_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) total += static_cast<ssize_t>(msg->msg_iov[i].iov_len);
    return total;
}

}  // namespace

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    using Connect = int (*)(int, const struct sockaddr*, socklen_t);
    static const Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    const int rc = real(fd, addr, len);
    if (rc == 0 || (errno != ENOENT && errno != ECONNREFUSED) || !is_uevent_listener(addr, len)) return rc;
    std::lock_guard lock(g_gone_mutex);
    g_gone_listeners.push_back(fd);
    return 0;
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    using Send = ssize_t (*)(int, const struct msghdr*, int);
    static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendmsg"));
    if (take_gone(fd)) return message_length(msg);
    const ssize_t sent = real(fd, msg, flags);
    if (sent >= 0 || errno != ECONNREFUSED) return sent;
    // Connected, then the listener went before the send.
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.ss_family != AF_UNIX ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) {
        errno = ECONNREFUSED;
        return sent;
    }
    return message_length(msg);
}

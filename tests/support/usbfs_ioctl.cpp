// The usbfs ioctls of the virtual board's nodes, as umockdev hands them over: URBs
// submitted, reaped and discarded, the synchronous bulk transfer, claims and the rest.
#include "tests/support/vboard_device.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>
// sys/ioctl.h first: the usbdevfs request numbers are built with its _IO macros.
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kv::vboard::detail {
namespace {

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

struct Completion {
    long res = 0;
    int err = 0;
};

Completion fail_with(int err) { return {-1, err}; }

// The host's buffer holds `room` bytes: a longer answer is cut, as the kernel cuts it.
Completion respond_with(Device& d, Urb urb, UrbAnswer a, uint32_t room, bool& unplug_now) {
    switch (a.kind) {
        case UrbAnswer::Kind::Never: d.files.of(urb.file).waiting.push_back(std::move(urb)); break;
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
        buf = umockdev_ioctl_data_resolve(ud, offsetof(usbdevfs_urb, buffer), size_t(u->buffer_length), &gerr);
        if (!buf) {
            fprintf(stderr, "vboard: cannot read the URB buffer: %s\n", gerr ? gerr->message : "?");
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
        if (t.in)
            e.asked = e.wLength;
        else if (!refuse)
            out.assign(s + 8, s + 8 + e.wLength);
    } else if (!control) {
        e.kind = WireEntry::Kind::Bulk;
        e.endpoint = u->endpoint;
        t.endpoint = u->endpoint;
        t.in = u->endpoint & 0x80;
        t.length = uint32_t(std::max(0, u->buffer_length));
        t.last_request = d.last_request;
        if (t.in)
            e.asked = t.length;
        else if (buf)
            out.assign(buf->data, buf->data + u->buffer_length);
    }
    // The kernel's rule for split bulk transfers: a continuation of one that ended
    // early is refused before it reaches the bus (usbmon never sees it).
    const bool bulk = !control && ep_type == 2;
    const uint8_t bulk_addr = bulk ? uint8_t((u->endpoint & 0x0F) | ((u->endpoint & 0x80) >> 3)) : 0;
    const bool continuation = bulk && (u->flags & USBDEVFS_URB_BULK_CONTINUATION);
    if (!refuse && bulk) {
        OpenFile& f = d.files.of(client);
        if (!continuation)
            f.disabled_bulk &= ~(uint32_t{1} << bulk_addr);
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
        d.wire.back().status = refuse == ENODEV ? WireEntry::Status::NoDevice : WireEntry::Status::Refused;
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
        if (fault && fault->kind == K::Hold)
            hold(d, std::move(urb), status, std::move(answer), n, fault->hold_ms);
        else
            finish(d, std::move(urb), status, std::move(answer), n);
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
        r = control    ? d.model.control(e.bmRequestType, e.bRequest, e.wValue, e.wIndex, e.wLength, out)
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
        fprintf(stderr, "vboard: cannot resolve the reap pointer: %s\n", gerr ? gerr->message : "?");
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
    const bool known =
        std::any_of(d.eps.begin(), d.eps.end(), [&](const EndpointDesc& e) { return e.address == b.ep; });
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
    if (in)
        e.asked = b.len;
    else if (buf)
        e.data.assign(buf->data, buf->data + b.len);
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
    tap_sync(d, id, e.endpoint, T::Complete, r.data.size() > b.len ? -EOVERFLOW : 0, uint32_t(n), d.wire.back().data);
    if (r.data.size() > b.len) {
        set_status(d, wire, WireEntry::Status::Overflow);
        return fail_with(EOVERFLOW);
    }
    set_status(d, wire, WireEntry::Status::Ok);
    return {long(n), 0};
}

Completion handle(Device& d, Client client, gulong request, UMockdevIoctlData* arg, bool& unplug_now,
                  std::vector<GObject*>& unref) {
    switch (request) {
        case USBDEVFS_SUBMITURB: return submit(d, client, arg, unplug_now);
        case USBDEVFS_REAPURB:  // never blocks here: libusb only reaps when poll() said so
        case USBDEVFS_REAPURBNDELAY: return reap(d, client, arg, unref);
        case USBDEVFS_DISCARDURB: return discard(d, client, arg);
        default: break;
    }
    if (d.gone) return fail_with(ENODEV);
    unsigned value = 0;
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            if (!p) return fail_with(EFAULT);
            const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            memcpy(p->data, &caps, sizeof caps);
            unref.push_back(G_OBJECT(p));
            return {};
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
            if (!read_uint(arg, value)) return fail_with(EFAULT);
            if (request == USBDEVFS_CLAIMINTERFACE)
                return log_simple(d, WireEntry::Kind::Claim, value, value == 0 ? d.files.claim(client, value) : ENOENT);
            return log_simple(d, WireEntry::Kind::Release, value, value == 0 ? d.files.release(client, value) : ENOENT);
        case USBDEVFS_CLEAR_HALT:
            if (!read_uint(arg, value)) return fail_with(EFAULT);
            return log_simple(d, WireEntry::Kind::ClearHalt, value, 0);
        case USBDEVFS_RESET: return log_simple(d, WireEntry::Kind::Reset, 0, 0);
        case USBDEVFS_RESETEP: return {};
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:            // driver disconnect/connect
            return fail_with(ENODATA);  // no kernel driver is bound
        case USBDEVFS_SETCONFIGURATION:
            if (!read_uint(arg, value)) return fail_with(EFAULT);
            return value == 1 ? Completion{} : fail_with(EINVAL);
        case USBDEVFS_SETINTERFACE: {
            UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
            if (!p) return fail_with(EFAULT);
            usbdevfs_setinterface si;
            memcpy(&si, p->data, sizeof si);
            g_object_unref(p);
            return si.interface == 0 && si.altsetting == 0 ? Completion{} : fail_with(EINVAL);
        }
        case USBDEVFS_CONNECTINFO: {
            UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), nullptr);
            if (!p) return fail_with(EFAULT);
            usbdevfs_connectinfo ci{unsigned(d.devnum), 0};
            memcpy(p->data, &ci, sizeof ci);
            unref.push_back(G_OBJECT(p));
            return {};
        }
        case USBDEVFS_GET_SPEED: return {3, 0};  // USB_SPEED_HIGH
        default:
            fprintf(stderr, "vboard: device %d: unhandled usbdevfs ioctl 0x%lx\n", d.id, request);
            return fail_with(ENOTTY);
    }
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

}  // namespace

namespace {

// The CPU clock of umockdev's thread, which runs every board's handler: its busy
// time bounds what boards in parallel can do (the benchmarks read it). Noted at
// every ioctl, since each testbed has a thread of its own.
std::atomic<clockid_t> emulation_clock{0};
std::atomic<bool> emulation_clock_known{false};

void note_emulation_thread() {
    clockid_t c;
    if (pthread_getcpuclockid(pthread_self(), &c) != 0) return;
    emulation_clock.store(c, std::memory_order_relaxed);
    emulation_clock_known.store(true, std::memory_order_release);
}

}  // namespace

double emulation_cpu_seconds() {
    timespec t{};
    if (!emulation_clock_known.load(std::memory_order_acquire) ||
        clock_gettime(emulation_clock.load(std::memory_order_relaxed), &t) != 0)
        return -1;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    const detail::Node& node = *static_cast<detail::Node*>(data);
    Device& d = *node.dev;
    note_context(d.board->context);
    note_emulation_thread();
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

}  // namespace kv::vboard::detail

namespace kv::vboard {
double VirtualBoard::emulation_cpu_seconds() { return detail::emulation_cpu_seconds(); }
}  // namespace kv::vboard

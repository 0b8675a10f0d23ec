// URBs of the virtual board: waiting in their file, completing, held back, and
// ending as the kernel ends them when a file closes or the device goes.
#include "tests/support/vboard_device.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace kv::vboard::detail {
namespace {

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

}  // namespace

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

void release_urb(Urb& u) {
    if (u.buf) g_object_unref(u.buf);
    g_object_unref(u.urb);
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
    if (f)
        f->done.push_back(std::move(u));
    else
        release_urb(u);
    if (f && bulk_addr && status < 0 && status != -ECONNRESET && status != -ENOENT) cancel_bulk(d, *f, bulk_addr);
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

}  // namespace kv::vboard::detail

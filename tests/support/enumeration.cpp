// The virtual board's devices on the emulated bus: their records and nodes, leaving
// it and coming back as another mode, and the thread that does that work later.
#include "tests/support/vboard_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootrom/usb.h"

namespace kv::vboard {

using detail::on_ioctl;
using detail::on_read;

namespace {

// The order returned here is the order in which descriptors() writes the endpoints, and the length
// of the list sets its endpoint count and total length. The second field is the USB transfer type:
// 2 is bulk, 3 is interrupt.
std::vector<EndpointDesc> endpoints(DeviceSpec::Layout layout) {
    const EndpointDesc out{EP_BULK_OUT, 2}, in{EP_BULK_IN, 2};
    switch (layout) {
        case DeviceSpec::Layout::InFirst: return {in, out};
        case DeviceSpec::Layout::InterruptFirst: return {{EP_INT_IN, 3}, {EP_INT_OUT, 3}, out, in};
        case DeviceSpec::Layout::OutFirst: break;
    }
    return {out, in};
}

// Device descriptor and the one configuration, as sysfs `descriptors` holds them.
Bytes descriptors(const DeviceSpec& s) {
    // Descriptor fields of two bytes are little-endian: an id of 0x18d1 goes out as D1, then 18.
    auto lo = [](unsigned v) { return uint8_t(v & 0xFF); };
    auto hi = [](unsigned v) { return uint8_t(v >> 8); };
    Bytes d = {18,
               1,
               0x00,
               0x02,
               0,
               0,
               0,
               64,
               lo(s.vid),
               hi(s.vid),
               lo(s.pid),
               hi(s.pid),
               0x00,
               0x01,
               0,
               0,
               uint8_t(s.serial.empty() ? 0 : 3),
               1};
    // Vendor-specific unless the mode has a class of its own. This triple is what tells the modes
    // apart at interface level, and udev_properties() reads it back out of the finished bytes.
    uint8_t cls = 0xFF, sub = 0, proto = 0;
    if (s.mode == DeviceSpec::Mode::Fastboot) sub = 0x42, proto = 0x03;
    if (s.mode == DeviceSpec::Mode::UsbDisk) cls = 0x08, sub = 0x06, proto = 0x50;
    const auto eps = endpoints(s.layout);
    // The configuration's own header, one interface and 7 bytes per endpoint: two endpoints give 9
    // + 9 + 14 = 32, four give 46. A reader walks the descriptors by this length, so it must match
    // what is appended below.
    const unsigned total = 9 + 9 + 7 * unsigned(eps.size());
    Bytes c = {9, 2, lo(total), hi(total), 1, 1, 0, 0x80, 0xFA, 9, 4, 0, 0, uint8_t(eps.size()), cls, sub, proto, 0};
    for (const auto& e : eps) {
        // At high speed a bulk endpoint takes 512-byte packets (written 00 02). The polling
        // interval at the end of the descriptor is set just for the interrupt endpoints.
        const unsigned packet = e.type == 2 ? 512 : 64;
        c.insert(c.end(), {7, 5, e.address, e.type, lo(packet), hi(packet), uint8_t(e.type == 2 ? 0 : 4)});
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

std::string udev_properties(const DeviceSpec& s, const Bytes& desc, const std::string& port) {
    const std::string vid = printf_string("%04x", s.vid), pid = printf_string("%04x", s.pid);
    // The release number is little-endian in bytes 12 and 13, so the high byte is printed first:
    // 00 01 becomes "0100".
    const std::string rev = printf_string("%02x%02x", desc[13], desc[12]);
    // With ids 18d1 and 4ee0 and a serial ABC this gives "18d1_4ee0_ABC"; without a serial it ends
    // after the product id, and ID_SERIAL_SHORT is left out below.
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
    // For port 2 the path ends in "-usb-0:2" and the tag in "-usb-0_2": the colon is replaced, the
    // hyphens stay.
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
    // One pass over the input, so the backslash put in for a newline is not escaped a second time.
    for (char c : v) {
        if (c == '\\')
            s += "\\\\";
        else if (c == '\n')
            s += "\\n";
        else
            s += c;
    }
    return s;
}

}  // namespace

// May be called again for a device that has already gone: the flag, tested and set under mu, lets
// one caller through per enumeration. The node's path is copied under the same lock, because
// enumerate() rewrites d.devnode.
void VirtualBoard::Impl::remove_from_testbed(Device& d) {
    std::string node;
    {
        std::lock_guard lock(mu);
        if (d.removed) return;
        d.removed = true;
        node = root + d.devnode;
    }
    std::lock_guard lock(tb_mu);
    // The event names the device by its sysfs path, so it goes out while the record still exists.
    umockdev_testbed_uevent(testbed, d.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, d.syspath.c_str());
    // The kernel takes the node away too; fastboot waits for that after a reboot.
    unlink(node.c_str());
}

// Blocks until libusb's list agrees with the wanted state, looking every 2 ms, and throws after 2
// s. A failure to list devices is printed and ends the wait without a verdict.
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
                           : found && found->bus_number() == BUS && found->device_address() == d.devnum;
            // For a removal, the test above says that our device is still listed, matched by bus
            // and address; turned round, it says that the wait is over. An empty list gives false,
            // hence true here.
            if (!present) seen = !seen;
        } catch (const std::exception& e) {
            fprintf(stderr, "vboard: cannot list USB devices: %s\n", e.what());
            return;
        }
        if (seen) return;
        if (clock::now() > deadline)
            throw std::runtime_error(printf_string("vboard: device %d (%04x:%04x) still %s in libusb's list after 2 s",
                                                   d.id, d.spec.vid, d.spec.pid, present ? "missing" : "present"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Puts the device's current spec on the bus: its record, its ioctl handler and its
// node, a FIFO (see fifo_update).
void VirtualBoard::Impl::enumerate(Device& d) {
    std::string rec;
    detail::Node* node = nullptr;
    {
        std::lock_guard lock(mu);
        const DeviceSpec& spec = d.spec;
        // Each enumeration takes a fresh device number, as on a real bus, so a board that comes
        // back has a new node path while its name and syspath stay the same.
        d.devnum = next_devnum++;
        d.devnode = printf_string("/dev/bus/usb/%03d/%03d", BUS, d.devnum);
        d.desc = descriptors(spec);
        d.eps = endpoints(spec.layout);
        // The signal handlers get this Node as their user data, with the incarnation it was made
        // for. It is held by pointer, so its address survives the growth of d.nodes, and earlier
        // Nodes are kept.
        d.nodes.push_back(std::make_unique<detail::Node>(detail::Node{&d, d.incarnation}));
        node = d.nodes.back().get();
        // The P: and N: lines want paths without "/sys" and "/dev/", hence substr(4) and
        // substr(5). The doubled backslash puts a literal \n in the text, which umockdev turns
        // into the newline that ends a sysfs attribute.
        rec = printf_string(
            "P: %s\nN: %s=%s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\n"
            "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/100\n"
            "A: busnum=%d\\n\nA: devnum=%d\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n"
            "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%02x%02x\\n\n",
            d.syspath.substr(4).c_str(), d.devnode.substr(5).c_str(), upper_hex(d.desc).c_str(), d.devnode.c_str(), BUS,
            d.devnum, spec.vid, spec.pid, BUS, d.devnum, spec.vid, spec.pid, d.desc[13], d.desc[12]);
        if (!spec.serial.empty()) rec += "A: serial=" + attr_escape(spec.serial) + "\\n\n";
        rec += udev_properties(spec, d.desc, d.name.substr(d.name.find('-') + 1));
        // Given as hex because the descriptors contain zero bytes, which a text attribute could
        // not carry.
        rec += "H: descriptors=" + upper_hex(d.desc) + "\n";
    }
    {
        std::lock_guard tb_lock(tb_mu);
        GError* err = nullptr;
        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), node);
        g_signal_connect(handler, "handle-read", G_CALLBACK(on_read), node);
        {
            // Here mu is taken while tb_mu is held. Code that needs both must keep this order;
            // taking tb_mu under mu could deadlock against this block.
            std::lock_guard lock(mu);
            if (d.handler) g_object_unref(d.handler);
            d.handler = handler;
        }
        // Attached before the record is added, because adding it announces the device: a listener
        // that opens the node at once must already find its handler.
        if (!umockdev_testbed_attach_ioctl(testbed, d.devnode.c_str(), handler, &err)) {
            std::string msg =
                printf_string("vboard: cannot attach to %s: %s", d.devnode.c_str(), err ? err->message : "?");
            g_clear_error(&err);
            throw std::runtime_error(msg);
        }
        // The record synthesises the "add" uevent itself.
        if (!umockdev_testbed_add_from_string(testbed, rec.c_str(), &err)) {
            std::string msg = printf_string("vboard: bad device record: %s", err ? err->message : "?");
            g_clear_error(&err);
            throw std::runtime_error(msg);
        }
    }
    const std::string path = root + d.devnode;
    // The record's N: line has made an ordinary node at this path, which the FIFO replaces. A
    // failing unlink therefore counts as an error too.
    if (unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error(printf_string("vboard: cannot make the FIFO %s: %s", path.c_str(), strerror(errno)));
    // On Linux, opening a FIFO for both reading and writing succeeds without a peer; opening it
    // non-blocking for writing alone would fail until a reader came.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(printf_string("vboard: cannot open the FIFO %s: %s", path.c_str(), strerror(errno)));
    fcntl(fd, F_SETPIPE_SZ, 4096);  // one page: one write fills it
    std::lock_guard lock(mu);
    // The former node's FIFO is set aside, still open, and d.fifo names the new one. The new pipe
    // is empty, so the full flag of the old one must not carry over.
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
    // spec follows the board from mode to mode; added keeps what the test asked for, and effects()
    // reads it to choose the next life.
    d.spec = d.added = spec;
    d.model = Model(spec.mode);
    // A board that starts in fastboot answers with the serial in its descriptor; one that starts
    // in another mode uses the serial kept for its fastboot life.
    d.fastboot = FastbootModel(spec.mode == DeviceSpec::Mode::Fastboot ? spec.serial : spec.fastboot_serial);
    d.port = impl_->next_port++;
    d.name = printf_string("%d-%d", BUS, d.port);
    d.syspath = printf_string("/sys/devices/platform/%s/usb%d/", HOST_CONTROLLER, BUS) + d.name;
    {
        std::lock_guard lock(impl_->mu);
        // The id is the index in devs: 0 for the first device. The reference d stays valid after
        // the move, as the Device itself stays where it is on the heap.
        d.id = int(impl_->devs.size());
        impl_->devs.push_back(std::move(owned));
    }
    impl_->enumerate(d);
    impl_->wait_visible(d, true);
    return d.id;
}

// Runs fn on the scheduler thread once ms have passed; the first call starts that thread. After
// stop_scheduler() a new task is dropped silently.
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
                    // Each wake-up goes back to the top of the loop, since a sooner task may have
                    // been added or a stop requested in the meantime.
                    sched_cv.wait_until(lk, at);
                    continue;
                }
                auto task = std::move(tasks.begin()->second);
                tasks.erase(tasks.begin());
                // The task runs unlocked. effects() calls later() with mu held, and the tasks take
                // mu themselves: running them under sched_mu would lock the two in opposite orders
                // and could deadlock.
                lk.unlock();
                try {
                    task();
                } catch (const std::exception& e) {
                    // An exception that left the thread's function would end the whole program.
                    fprintf(stderr, "vboard: %s\n", e.what());
                }
                lk.lock();
            }
        });
    }
    tasks.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    sched_cv.notify_all();
}

// Pending tasks are dropped, but one already running is waited for. Since tasks take mu and tb_mu,
// the caller must hold neither, and a task must not call this itself.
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
    // Names the enumeration that these steps belong to; leave() and come_back() do nothing if the
    // device has moved on to another by the time they run.
    const unsigned inc = d.incarnation;
    std::optional<DeviceSpec> next;
    bool leaves = false;
    using A = DeviceSpec::AfterBoot;
    // booted() may hold over many transfers, so boot_seen makes one boot count once. come_back()
    // clears it for the next life.
    if (d.spec.mode == DeviceSpec::Mode::BootRom && !d.boot_seen && d.model.booted()) {
        d.boot_seen = true;
        ++d.boots;
        leaves = d.added.after_boot != A::Stay;
        if (d.added.after_boot == A::Fastboot) next = fastboot_mode(d.added.fastboot_serial);
        if (d.added.after_boot == A::UsbDisk) next = usb_disk();
    }
    switch (d.fastboot.take_effect()) {
        case FastbootModel::Effect::Unplug:
            // Set at once, not after the delay, so that a return already scheduled finds it and
            // gives up.
            d.pulled = true;
            leaves = true;
            break;
        case FastbootModel::Effect::Reboot:
            leaves = true;
            // With its boot-loader erased the board falls back to the boot ROM, as first added if
            // it began there, else with a default spec. Otherwise it returns in the mode it is in
            // now.
            if (d.fastboot.bootloader_erased()) {
                next = d.added.mode == DeviceSpec::Mode::BootRom ? d.added : DeviceSpec{};
            } else {
                next = d.spec;
            }
            break;
        case FastbootModel::Effect::None: break;
    }
    if (!leaves) return;
    Device* dev = &d;
    const auto taken = [this, dev] {
        std::lock_guard lock(mu);
        --dev->life_steps;
    };
    // life_steps counts scheduled steps still to finish: two for leaving and returning, one for
    // leaving for good. A step that finds nothing to do is still counted off.
    d.life_steps += next ? 2 : 1;
    later(LEAVE_MS, [this, dev, inc, taken] {
        leave(*dev, inc);
        taken();
    });
    // The restart time runs from the departure: with restart_ms at 100 the board leaves after 20
    // ms and is back after 120. The spec is copied into the task, as next ends with this call.
    if (next)
        later(LEAVE_MS + d.added.restart_ms, [this, dev, inc, spec = *next, taken] {
            come_back(*dev, inc, spec);
            taken();
        });
}

void VirtualBoard::Impl::leave(Device& d, unsigned inc) {
    {
        std::lock_guard lock(mu);
        // A different incarnation means that this departure is out of date; gone means that the
        // device has already left.
        if (d.incarnation != inc || d.gone) return;
        disconnect(d);
        fifo_update(d);
    }
    remove_from_testbed(d);
}

void VirtualBoard::Impl::come_back(Device& d, unsigned inc, DeviceSpec spec) {
    {
        std::lock_guard lock(mu);
        // A pulled board stays away, and one that has not been removed yet cannot come back: it
        // would have two records on the bus.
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
        // The fresh Model knows nothing of a BL2 set earlier, so it is given again. The boot count
        // and added are left alone, as they span the board's lives.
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
        // Must come before enumerate(), which overwrites d.devnode: the path is still the old
        // node's here.
        umockdev_testbed_detach_ioctl(testbed, d.devnode.c_str(), nullptr);
    }
    enumerate(d);
}

void VirtualBoard::unplug(int id) {
    Device& d = impl_->dev(id);
    {
        std::lock_guard lock(impl_->mu);
        // Set before the removal, so that a return still waiting in the scheduler is refused.
        // Unlike leave(), this works in the caller's thread and returns once libusb no longer
        // lists the device.
        d.pulled = true;
        disconnect(d);
        fifo_update(d);
    }
    impl_->remove_from_testbed(d);
    impl_->wait_visible(d, false);
}

// ---- descriptions of the board's other modes ----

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
    // Assigned from right to left: fastboot_serial takes the string, then serial copies it, so the
    // descriptor and the fastboot answers agree.
    s.serial = s.fastboot_serial = std::move(serial);
    return s;
}

DeviceSpec bystander() {
    // Same class and protocol as the board in fastboot mode, but with other ids and a serial of
    // its own, so it can be told apart by those alone.
    DeviceSpec s = fastboot_mode(BYSTANDER_SERIAL);
    s.vid = 0x2717;
    s.pid = 0xff48;
    return s;
}

}  // namespace kv::vboard

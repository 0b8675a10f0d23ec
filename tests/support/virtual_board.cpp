// The virtual board's face: its testbed, what a test asks of it, and the uevent
// delivery that survives listeners that have gone. The rest is in the files that
// vboard_device.h names.
#include "tests/support/virtual_board.h"
#include "tests/support/vboard_device.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bootrom/usb.h"

namespace kv::vboard {

std::string vprintf_string(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

std::string printf_string(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vprintf_string(fmt, ap);
    va_end(ap);
    return out;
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

bool VirtualBoard::settle(int timeout_ms, int id) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard lock(impl_->mu);
            if (impl_->dev(id).life_steps == 0) return true;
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

const std::vector<std::string> ERASE_AS_RECEIVED = {"flashing unlock",
                                                    "flashing unlock_critical",
                                                    "erase:bootloader",
                                                    "erase:bootloader-boot0",
                                                    "erase:bootloader-boot1",
                                                    "oem store init 3",
                                                    "reboot"};

std::vector<std::string> VirtualBoard::commands_sent(int id) const {
    std::vector<std::string> out;
    for (const auto& c : fastboot_commands(id))
        if (c.text.rfind("getvar:", 0) != 0) out.push_back(c.text);
    return out;
}

}  // namespace kv::vboard

// umockdev delivers a uevent to every process on the emulated bus that listens for
// them (libusb's udev monitor: ours, and those of children such as lsusb or kvboot).
// It finds their sockets, connects to each and sends; a child that exits meanwhile
// makes the connect or the send fail, and umockdev then aborts the whole test process.
// A listener that has gone needs no event: such a connect and its send count as done.
// Beside the testbed, in the one file of the library that every program with a board
// links, so that the wrappers are always in.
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

// The virtual board's inside, shared by the files that make it up (not for tests):
// a device as the ioctl handlers see it, the board's state, and what one part of
// the board calls in another. virtual_board.cpp: the board's face and its testbed;
// usbfs_ioctl.cpp: the usbfs ioctls; urb_queue.cpp: URBs waiting, completing and
// dying; wire_log.cpp: the wire log and the tap; enumeration.cpp: the device on the
// bus, leaving and coming back; faults.cpp: the faults a test can plant (the
// submission of a URB in usbfs_ioctl.cpp carries them out).
#pragma once

#include <umockdev.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/board_model.h"
#include "tests/support/fastboot_model.h"
#include "tests/support/usbfs_files.h"
#include "tests/support/virtual_board.h"

namespace kv::vboard::detail {

// The platform device the emulated bus hangs off: udev's path_id names a port only
// under a parent it knows.
inline constexpr const char* HOST_CONTROLLER = "vboard";

struct EndpointDesc {
    uint8_t address;
    uint8_t type;  // 2 bulk, 3 interrupt
};

// A synchronous bulk read (USBDEVFS_BULK) that nothing answers yet: its caller waits.
struct Held {
    UMockdevIoctlClient* client = nullptr;
    unsigned incarnation = 0;
    size_t wire = 0;
    uint64_t id = 0;  // for the tap
    uint8_t endpoint = 0;
};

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
    unsigned life_steps = 0;  // leaves and comebacks set off and not yet taken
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

// ---- urb_queue.cpp ----
void fifo_update(Device& d);
void release_urb(Urb& u);
void finish(Device& d, Urb u, int status, Bytes answer, size_t actual);
void hold(Device& d, Urb u, int status, Bytes answer, size_t actual, unsigned ms);
void complete_held(Device& d, UMockdevIoctlClient* client, int err);
void disconnect(Device& d);
bool client_gone(Client c);
void sweep_closed(Device& d, std::vector<GObject*>& unref);

// ---- wire_log.cpp ----
UrbEvent event_of(const Device& d, const Urb& u, UrbEvent::Type type);
void record_status(Device& d, const Urb& u, int status);
void set_status(Device& d, size_t wire, WireEntry::Status status);
void tap_sync(const Device& d, uint64_t id, uint8_t endpoint, UrbEvent::Type type, int status, uint32_t length,
              ByteView data = {});

// ---- usbfs_ioctl.cpp: umockdev's handlers of a device node ----
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);
gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);

}  // namespace kv::vboard::detail

namespace kv::vboard {

using detail::Client;
using detail::client_gone;
using detail::Device;
using detail::EndpointDesc;
using detail::FastbootModel;
using detail::HOST_CONTROLLER;
using detail::Model;
using detail::OpenFile;
using detail::Reply;
using detail::Urb;

struct VirtualBoard::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    mutable std::mutex mu;  // device state, shared with umockdev's thread
    std::mutex tb_mu;       // calls into the testbed
    std::vector<std::unique_ptr<Device>> devs;
    int next_port = 1;
    UrbTap tap;
    int next_devnum = 2;                          // 1 would be the root hub's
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

    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - born).count(); }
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

}  // namespace kv::vboard

// The virtual board: an emulated Amlogic boot ROM and BL2 on a umockdev testbed, which
// the real libusb (through kv::usb) enumerates and talks to as if it were on the bus.
//
// One VirtualBoard per test, and one at a time. Make it before the first libusb call,
// and drop every kv::usb::Device before it: its destructor releases kv::usb's libusb
// context first, then the testbed. The test binary must run under umockdev-wrapper
// (kv_test(... VBOARD) does that). Child processes (lsusb, fastboot) inherit the
// testbed and see its devices.
//
// Devices sit on bus 201, which no real bus has, so nothing falls through to real
// hardware. Each has an id (0, 1, ... in the order added; never reused). Boot ROM
// devices answer the vendor requests of the boot ROM until REQ_RUN_IN_ADDR and those
// of BL2 from then on; a request the stage does not know, or a known one with the
// wrong bmRequestType or wLength, is stalled. A bulk read with nothing to answer, or a
// bulk write nobody expects, is never completed (libusb times out), as the ROM NAKs.
// Control answers are cut at wLength. A bulk IN is a byte stream, as the kernel
// delivers it: the device's message (a block, a request, an acknowledgement) fills the
// URBs libusb splits a read into (16 KiB each), a URB of whole packets taking what it
// holds and leaving the rest to the next; a URB that is not whole packets and gets
// more than it holds ends with -EOVERFLOW (LIBUSB_ERROR_OVERFLOW: the BL2 fetch must
// ask for all 512 bytes), and nothing is ever written past a URB's buffer. A short
// URB of a split read ends it (-EREMOTEIO, the later URBs unlinked or refused), as
// with the kernel's SHORT_NOT_OK and BULK_CONTINUATION. A new control request drops
// what the device had left to send. Results reach the host's buffers when libusb
// reaps them, as from the kernel. A transfer costs about 0.5 ms; a 16 KiB bulk write
// about 0.9 ms.
//
// Each open file of a node is a client of its own, as with the kernel: a claim of
// interface 0 is exclusive to one file (another gets EBUSY, on the claim or on its
// first bulk transfer), a file reaps only the URBs it submitted, and a file that is
// closed, or whose process dies, takes its pending URBs and its claim with it.
//
// The ROM: REQ_WRITE_MEM / REQ_READ_MEM (at most 64 bytes), REQ_WR_LARGE_MEM /
// REQ_RD_LARGE_MEM (then one block per bulk message) and REQ_MODIFY_MEM all use one
// memory: opcodes 0 to 7 act on it as writeReg, maskRegAND, maskRegOR, maskRegNAND
// (clears the mask's bits), writeRegBits, copyReg, copyRegMaskAND and memcpy (at most
// 1 MiB; more is stalled) name them; another opcode is taken and does nothing.
// Registers are little-endian words of that memory. REQ_RUN_IN_ADDR records its data
// word and starts BL2; REQ_TPL_CMD, REQ_PASSWORD and REQ_NOP are taken. Protocol slips
// the device can see (a block of the wrong size, a data word that does not hold the
// address, ...) are recorded in error().
//
// The device runs on umockdev's thread. Every member function may be called from the
// test thread at any time; fault predicates run on umockdev's thread under the board's
// lock and must not call the board.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace kv {
using Bytes = std::vector<uint8_t>;  // the same types as bootrom/amlogic_soc.h
using ByteView = std::span<const uint8_t>;
}  // namespace kv

namespace kv::vboard {

// printf into a string, whole however long it gets (reports quote bytes in hex).
std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vprintf_string(const char* fmt, va_list ap);

// n pseudo-random bytes, the same for a seed every time: the test images of every
// test and benchmark, in which a misplaced piece cannot hide in a run of equal bytes.
// Inline: the Windows tests, which have no virtual board, use it too.
inline Bytes pattern_bytes(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

inline constexpr uint8_t BUS = 201;

// Endpoints of interface 0. The numbers differ per direction so that a host that
// takes the wrong one, or drops the direction bit, gets caught.
inline constexpr uint8_t EP_BULK_OUT = 0x01;
inline constexpr uint8_t EP_BULK_IN = 0x82;
inline constexpr uint8_t EP_INT_IN = 0x83;   // Layout::InterruptFirst only
inline constexpr uint8_t EP_INT_OUT = 0x04;  // Layout::InterruptFirst only

// The identity reply unless set_identity says otherwise: ROM 2.4, stage 1.3, no
// password needed, password OK, two more bytes. All distinct, to catch swaps.
inline const Bytes DEFAULT_IDENTITY = {0x02, 0x04, 0x01, 0x03, 0x00, 0x01, 0x5A, 0xA5};

inline constexpr const char* FASTBOOT_SERIAL = "AMLG12A-KELMO-VESK";

struct DeviceSpec {
    uint16_t vid = 0x1b8e;
    uint16_t pid = 0xc003;
    // Order of the endpoints of interface 0:
    //   OutFirst       bulk OUT 0x01, bulk IN 0x82
    //   InFirst        bulk IN 0x82, bulk OUT 0x01
    //   InterruptFirst interrupt IN 0x83, interrupt OUT 0x04, bulk OUT 0x01, bulk IN 0x82
    // The device serves its data stream on every endpoint of the right direction; the
    // wire log tells which one the host used.
    enum class Layout { OutFirst, InFirst, InterruptFirst } layout = Layout::OutFirst;
    // BootRom: the ROM and BL2 model. UsbDisk: stalls every request (it is there for
    // lsusb). Fastboot: interface class ff/42/03, the board's boot-loader answering the
    // fastboot protocol (FastbootModel) through URBs and the synchronous USBDEVFS_BULK
    // that the real fastboot uses.
    enum class Mode { BootRom, UsbDisk, Fastboot } mode = Mode::BootRom;
    // The sysfs serial, with a serial string index in the device descriptor; empty:
    // none.
    std::string serial;

    // The board's life. Once BL2 has been served to its end, the board leaves the
    // boot ROM and, after `restart_ms`, comes back as after_boot says: Fastboot (its
    // boot-loader's fastboot gadget, with fastboot_serial), UsbDisk, or not at all
    // (Gone). Stay keeps it in the boot ROM. "reboot" in fastboot mode makes it leave
    // and come back after restart_ms: in the boot ROM once its three boot-loader
    // partitions are erased, else in fastboot mode again. A device that comes back
    // keeps its id, wire log, fastboot records and erased partitions; it gets a new
    // devnum, as a real re-enumeration does, and the boot ROM its image again.
    enum class AfterBoot { Stay, Fastboot, UsbDisk, Gone } after_boot = AfterBoot::Stay;
    std::string fastboot_serial = FASTBOOT_SERIAL;
    unsigned restart_ms = 200;
};

// The board in its other modes.
DeviceSpec usb_disk();                                           // 1b8e:2200
DeviceSpec fastboot_mode(std::string serial = FASTBOOT_SERIAL);  // 18d1:4ee0
// Another fastboot device on the same computer (a phone, say): another vendor, another
// serial. It records what it is sent like the board.
inline constexpr const char* BYSTANDER_SERIAL = "ZY22BYSTND";
DeviceSpec bystander();  // 2717:ff48

// One command the device received in fastboot mode, and when: seconds since the
// VirtualBoard was made.
struct FastbootCommand {
    std::string text;
    double at = 0;
};

// Faults of fastboot mode, for the command with exactly this text ("erase:bootloader",
// as the tool sends it). Once, or for every such command when persistent.
struct FastbootFault {
    enum class Kind {
        Fail,         // answered "FAIL" + reason
        NoAnswer,     // taken, never answered
        UnplugAfter,  // answered as usual, then the device goes away for good
    };
    Kind kind = Kind::Fail;
    std::string command;
    std::string reason;
    bool persistent = false;
};
// The commands of the erase list as the board receives them from the real fastboot.
extern const std::vector<std::string> ERASE_AS_RECEIVED;

FastbootFault fastboot_fail(std::string command, std::string reason);
FastbootFault fastboot_no_answer(std::string command);
FastbootFault fastboot_unplug_after(std::string command);

struct Bl2Request {
    uint32_t length = 0;
    uint32_t offset = 0;
    bool operator==(const Bl2Request&) const = default;
};

// One entry of the wire log, in the order the host submitted them.
struct WireEntry {
    enum class Kind { Control, Bulk, Claim, Release, ClearHalt, Reset };
    enum class Status {
        Ok,
        Stall,      // -EPIPE: LIBUSB_ERROR_PIPE
        Cancelled,  // never answered, then discarded by the host (its time-out)
        NoDevice,   // the device went away: LIBUSB_ERROR_NO_DEVICE
        Overflow,   // the device had more than the host asked for
        Refused,    // the submission itself failed (no such endpoint, bad request)
        Pending,    // not completed (yet)
    };
    Kind kind = Kind::Control;
    // Control: the setup packet.
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    // Bulk (and interrupt): endpoint address; ClearHalt: the endpoint; Claim/Release:
    // the interface number.
    uint8_t endpoint = 0;
    // Reads (control IN, bulk IN): the number of bytes asked for. Writes: 0.
    uint32_t asked = 0;
    // Writes: the bytes the host sent (data stage, or bulk payload), as submitted.
    // Reads: the bytes the device answered, as delivered (cut to what was asked).
    Bytes data;
    Status status = Status::Ok;

    bool in() const;  // a read: control with bmRequestType bit 7, or an IN endpoint
    bool operator==(const WireEntry&) const = default;
};

// Expected entries, for byte-exact comparisons with wire().
WireEntry control_out(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, Bytes data = {});
WireEntry control_in(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                     Bytes answer);
WireEntry bulk_out(uint8_t endpoint, Bytes data);
WireEntry bulk_in(uint8_t endpoint, uint32_t asked, Bytes answer);
WireEntry claim(unsigned interface = 0);
WireEntry release(unsigned interface = 0);

// Readable form for failure messages: "CTRL c0 20 0000 0000 len 8 IN [02 04 ...] ok".
// Data beyond 32 bytes is shown as its length and its first and last bytes.
std::string to_string(const WireEntry& e);
std::string to_string(const std::vector<WireEntry>& log);        // one entry per line
std::ostream& operator<<(std::ostream& os, const WireEntry& e);  // for gtest

// What a fault's predicate sees of a transfer.
struct Transfer {
    bool control = false;
    uint8_t endpoint = 0;  // 0 for control
    bool in = false;
    uint8_t bmRequestType = 0, bRequest = 0;  // control only
    uint16_t wValue = 0, wIndex = 0, wLength = 0;
    uint32_t length = 0;    // bulk: bytes offered (OUT) or asked (IN); control: wLength
    int last_request = -1;  // bulk: bRequest of the latest control transfer before it
};
using Match = std::function<bool(const Transfer&)>;

namespace match {
Match any();
Match control(uint8_t bRequest);         // a control transfer with this bRequest
Match bulk_out();                        // any bulk or interrupt OUT
Match bulk_in();                         // any bulk or interrupt IN
Match bulk_out_after(uint8_t bRequest);  // a bulk OUT after a control request with bRequest
Match bulk_in_after(uint8_t bRequest);   // a bulk IN after a control request with bRequest
Match nth(Match m, unsigned n);          // the n-th (from 1) transfer that m accepts,
                                         // counted from the fault's injection
Match nth_bulk_out(unsigned n);
Match nth_bulk_in(unsigned n);
// E.g. the second write acknowledgement: nth(bulk_in_after(0x60), 2); the OKAY reply
// to a fetch: bulk_out_after(0x50); the fetch's read: bulk_in_after(0x50).
}  // namespace match

// A fault fires on the next transfer its predicate accepts (faults are tried in the
// order injected; all see every transfer, so counters stay right), once, or on every
// such transfer when persistent.
struct Fault {
    enum class Kind {
        NoAnswer,  // never completed; the host times out and discards it (Cancelled)
        Stall,     // -EPIPE; the device's model does not see the transfer
        Unplug,    // the device goes away now: this and every pending transfer end
                   // with NO_DEVICE, later ioctls fail with ENODEV, and it has left
                   // the enumeration before the host learns of the failure
        Short,     // reads: the answer ends after `keep` bytes (a bulk IN drops the
                   // rest of the device's message); bulk writes: only the first `keep`
                   // bytes taken (all that the model sees); control writes: only
                   // `keep` bytes of the data stage taken, and the request not acted on
        Replace,   // reads only: `reply` is answered instead of the model's answer
                   // (which the model still thinks it sent)
        Hold,      // the device acts on the transfer at once, as usual, but its
                   // completion is held back `hold_ms`; a host that gives up sooner
                   // discards it (Cancelled)
    };
    Kind kind = Kind::NoAnswer;
    Match when;
    bool persistent = false;
    size_t keep = 0;
    Bytes reply;
    unsigned hold_ms = 0;
};
Fault no_answer(Match when);
Fault stall(Match when);
Fault unplug_on(Match when);
Fault short_reply(Match when, size_t keep);
Fault replace(Match when, Bytes reply);
Fault hold_back(Match when, unsigned ms);
Fault no_bl2_request();  // the bulk IN after REQ_GET_AMLC is never answered

// A transfer as usbmon shows it: its submission by the host, then its completion.
// What a capture writes and what a replay answers.
struct UrbEvent {
    enum class Type : char { Submit = 'S', Complete = 'C' } type = Type::Submit;
    uint64_t id = 0;  // the URB's address in the host: pairs a completion with its submission
    uint8_t devnum = 0;
    uint8_t xfer = 0;        // usbmon's (and usbdevfs's) numbering: 1 interrupt, 2 control, 3 bulk
    uint8_t endpoint = 0;    // with the direction bit; control: 0x00 or 0x80
    bool has_setup = false;  // control submissions
    std::array<uint8_t, 8> setup{};
    int status = 0;       // Submit: -EINPROGRESS; Complete: 0 or -errno, as the host gets it
    uint32_t length = 0;  // Submit: bytes offered or asked for; Complete: bytes moved
    Bytes data;           // OUT: the data, at Submit; IN: the answer, at Complete
    bool in() const { return endpoint & 0x80; }
};
// Sees every submission and completion of every device of the board, on umockdev's
// thread under the board's lock; it must not call the board.
using UrbTap = std::function<void(const UrbEvent&)>;

// Answers a submission in place of the device's model and its faults: at once with a
// status and data, never (the host times out and discards it), or by going away.
struct UrbAnswer {
    enum class Kind { Complete, Never, Unplug } kind = Kind::Complete;
    int status = 0;
    Bytes data;          // reads: the answer
    uint32_t taken = 0;  // writes: bytes taken
};
using Responder = std::function<UrbAnswer(const UrbEvent& submitted)>;

class VirtualBoard {
public:
    VirtualBoard();  // an empty testbed; add() the devices
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // CPU seconds of umockdev's thread, which runs the handlers of every board; -1
    // before the first ioctl.
    static double emulation_cpu_seconds();

    // Adds a device and returns its id. Allowed while a libusb context lives: returns
    // once the device can be enumerated (throws std::runtime_error if that does not
    // happen within two seconds). libusb lists the device added last first (it goes
    // by sysfs name: 201-1, 201-2, ...). Checking makes kv::usb's context if needed.
    int add(const DeviceSpec& spec = {});
    // The device goes away, as pulled out: pending transfers end with NO_DEVICE and it
    // leaves the enumeration before this returns. Its records stay readable.
    void unplug(int id = 0);

    uint8_t devnum(int id = 0) const;
    std::string syspath(int id = 0) const;  // /sys/devices/...
    std::string devnode(int id = 0) const;  // /dev/bus/usb/201/DDD
    std::string root_dir() const;           // the testbed's root
    // Changes a sysfs attribute of the device's record (bConfigurationValue, ...): what
    // a host that reads sysfs sees from then on.
    void set_attribute(const std::string& name, const std::string& value, int id = 0);

    // Boot ROM.
    void set_identity(Bytes reply, int id = 0);
    Bytes memory(uint32_t address, size_t length, int id = 0) const;  // unwritten: 0
    void poke(uint32_t address, ByteView data, int id = 0);
    std::optional<uint32_t> run_word(int id = 0) const;  // data word of REQ_RUN_IN_ADDR

    // BL2: the image it loads and the requests it makes, in order. After the last one
    // it asks for the last again, so the host ends; a scripted immediate repeat (A, A)
    // ends it there. The AMLC reply is 512 bytes: "AMLC", 4 junk bytes, length, offset
    // (LE32), junk to the end; write acknowledgements are "OKAY" and 12 junk bytes
    // (junk is never 0). BL2 checks the OKAY reply (16 bytes, zeros after "OKAY"),
    // each REQ_WRITE_AMLC's wValue and wIndex, pieces of at most 16384 bytes, every
    // data byte against image[offset, min(offset + length, size)), and the AMLS block
    // (header, seq = requests served before, checksum, bytes 16.. of the data). The
    // seq byte does not wrap: a 257th request cannot be closed, as the host refuses
    // to number it.
    // Before set_bl2, or with an empty script, the fetch is never answered.
    void set_bl2(Bytes image, std::vector<Bl2Request> script, int id = 0);
    // Every request before the first repeat served correctly, and the repeat fetched
    // and acknowledged with no data sent for it.
    bool booted(int id = 0) const;
    unsigned bl2_served(int id = 0) const;  // requests whose AMLS block arrived
    // The first protocol mismatch the device saw (ROM, BL2 or fastboot), readable; ""
    // if none.
    std::string error(int id = 0) const;

    // Files of the device's node that are open, as the board has seen them: each
    // claims and reaps for itself, and a closed one has left nothing behind.
    unsigned open_files(int id = 0) const;

    std::vector<WireEntry> wire(int id = 0) const;
    // The wire without the claims and releases of interface 0: what the host asked of
    // the device itself.
    std::vector<WireEntry> transfers(int id = 0) const;
    void clear_wire(int id = 0);
    // Every transfer from now on also goes to the tap (one tap per board).
    void tap(UrbTap tap);
    // The device answers through the responder from now on (a replay).
    void respond(Responder responder, int id = 0);

    void inject(Fault fault, int id = 0);
    void clear_faults(int id = 0);

    // Fastboot mode: every command received, in order, across reboots.
    std::vector<FastbootCommand> fastboot_commands(int id = 0) const;
    void inject(FastbootFault fault, int id = 0);
    // What the device is now, and whether it is on the bus.
    DeviceSpec::Mode mode(int id = 0) const;
    bool present(int id = 0) const;
    unsigned boots(int id = 0) const;      // times BL2 was served to its end
    bool gone_for_good(int id = 0) const;  // unplugged, or nothing to come back as
    // Waits until the device is on the bus in this mode (or off it, for nullopt);
    // false after timeout_ms.
    bool wait_for(std::optional<DeviceSpec::Mode> mode, int timeout_ms, int id = 0) const;
    // Waits until what the last transfers set off (the board leaving after a boot or a
    // reboot, and coming back) has happened; false after timeout_ms.
    bool settle(int timeout_ms, int id = 0) const;
    // fastboot_commands without the getvar queries the tool makes of its own accord.
    std::vector<std::string> commands_sent(int id = 0) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::vboard

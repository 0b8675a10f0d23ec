// The virtual board's record of what crossed the wire (WireEntry), and the tap that
// shows every URB as usbmon would.
#include "tests/support/vboard_device.h"

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>

namespace kv::vboard {
namespace detail {

// Fills in what identifies the URB and where it went. Status, length and data stay at their
// defaults for the caller to set, and the device number is cut to eight bits.
UrbEvent event_of(const Device& d, const Urb& u, UrbEvent::Type type) {
    UrbEvent e;
    e.type = type;
    e.id = u.addr;
    e.devnum = uint8_t(d.devnum);
    e.xfer = u.xfer;
    e.endpoint = u.endpoint;
    return e;
}

// Copies the outcome of a URB into its log entry. u.wire is a running index and wire_base the
// index of the first entry still held, so with a wire_base of 10, index 12 is d.wire[2]. An index
// below wire_base has no entry left, and nothing is recorded.
void record_status(Device& d, const Urb& u, int status) {
    if (u.wire >= d.wire_base) {
        WireEntry& e = d.wire[u.wire - d.wire_base];
        // An IN entry gets its data here, cut to the bytes that really arrived, so actual must not
        // exceed the size of answer. An OUT entry keeps the data it already has.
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
            // Any other errno, -EBUSY for instance, is logged as Refused.
            default: e.status = WireEntry::Status::Refused; break;
        }
    }
}

void set_status(Device& d, size_t wire, WireEntry::Status status) {
    // The first test must come first: the indexes are unsigned, so a smaller one would wrap to a
    // huge number in the subtraction. An index outside the log is ignored.
    if (wire >= d.wire_base && wire - d.wire_base < d.wire.size()) d.wire[wire - d.wire_base].status = status;
}

// The kernel makes a synchronous bulk transfer one URB, which usbmon shows as any other.
void tap_sync(const Device& d, uint64_t id, uint8_t endpoint, UrbEvent::Type type, int status, uint32_t length,
              ByteView data) {
    // Leaves before the data is copied when nobody listens.
    if (!d.board->tap) return;
    UrbEvent e;
    e.type = type;
    e.id = id;
    e.devnum = uint8_t(d.devnum);
    e.endpoint = endpoint;
    e.xfer = 3;
    // The two numberings differ: usbmon counts bulk as 3 and interrupt as 1, while type 3 in an
    // endpoint descriptor means interrupt.
    for (const auto& ep : d.eps)
        if (ep.address == endpoint && ep.type == 3) e.xfer = 1;
    e.status = status;
    e.length = length;
    e.data.assign(data.begin(), data.end());
    d.board->tap(e);
}

}  // namespace detail

// Bit 7 gives the direction in both fields: request type 0xC0 is IN and 0x40 is OUT, endpoint 0x81
// is IN and 0x01 is OUT. The other kinds have no direction and count as not IN.
bool WireEntry::in() const {
    if (kind == Kind::Control) return bmRequestType & 0x80;
    if (kind == Kind::Bulk) return endpoint & 0x80;
    return false;
}

WireEntry control_out(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, Bytes data) {
    WireEntry e;
    e.bmRequestType = bmRequestType;
    e.bRequest = bRequest;
    e.wValue = wValue;
    e.wIndex = wIndex;
    // The size has to be taken before the next line moves the data away.
    e.wLength = uint16_t(data.size());
    e.data = std::move(data);
    return e;
}

// wLength is set again after control_out has derived it from the answer, because a board may send
// less than asked: 8 asked and 3 answered gives wLength 8 with 3 bytes of data.
WireEntry control_in(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                     Bytes answer) {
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

// The direction is not stored: it follows from bit 7 of the endpoint, which the caller must pass
// with the bit set.
WireEntry bulk_in(uint8_t endpoint, uint32_t asked, Bytes answer) {
    WireEntry e = bulk_out(endpoint, std::move(answer));
    e.asked = asked;
    return e;
}

// The interface number travels in the endpoint field, where to_string reads it back for claims and
// releases.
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

// Up to 32 bytes are shown in full. Longer data shows its first 16 and last 8 bytes and its size:
// of 40 bytes, numbers 0 to 15 and 32 to 39, then "(40 bytes)".
std::string data_text(const Bytes& b) {
    std::string s = "[";
    char t[8];
    auto add = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            // The string holds just "[" before the first byte, which therefore gets no space in
            // front.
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
            return printf_string("CTRL %02x %02x %04x %04x len %u %s %s %s", e.bmRequestType, e.bRequest, e.wValue,
                                 e.wIndex, e.wLength, e.in() ? "IN" : "OUT", data_text(e.data).c_str(),
                                 status_name(e.status));
        case WireEntry::Kind::Bulk:
            if (e.in())
                return printf_string("BULK %02x IN asked %u %s %s", e.endpoint, e.asked, data_text(e.data).c_str(),
                                     status_name(e.status));
            return printf_string("BULK %02x OUT %s %s", e.endpoint, data_text(e.data).c_str(), status_name(e.status));
        case WireEntry::Kind::Claim: return printf_string("CLAIM %u %s", e.endpoint, status_name(e.status));
        case WireEntry::Kind::Release: return printf_string("RELEASE %u %s", e.endpoint, status_name(e.status));
        case WireEntry::Kind::ClearHalt: return printf_string("CLEAR_HALT %02x %s", e.endpoint, status_name(e.status));
        case WireEntry::Kind::Reset: return printf_string("RESET %s", status_name(e.status));
    }
    return "?";
}

// Every entry ends in a newline, the last one too; an empty log gives an empty string.
std::string to_string(const std::vector<WireEntry>& log) {
    std::string s;
    for (const auto& e : log) s += to_string(e) + "\n";
    return s;
}

// GoogleTest prints values through this operator, so a failed comparison shows readable entries
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const WireEntry& e) { return os << to_string(e); }

}  // namespace kv::vboard

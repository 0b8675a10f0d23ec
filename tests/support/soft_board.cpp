/*
 * Stands in for a USB device inside the process: a transport whose transfers are answered by the
 * device model, or by a script when one is set. A transfer is first logged as pending, then
 * checked against the board being gone and the injected faults, and only then reaches the model or
 * script; its outcome goes into the log entry. All connections share one State, so the board's
 * progress, its faults and its log carry over from one connection to the next.
 */
#include "tests/support/soft_board.h"

#include <cstdio>
#include <cstring>

namespace kv::fuzz {

using vboard::Fault;
using vboard::Transfer;
using vboard::WireEntry;
using vboard::detail::Reply;
using K = Fault::Kind;
using S = WireEntry::Status;

// Owned jointly by the SoftBoard and its connections, so it lives until the last of them is gone.
// It has no lock: transfers and the board's own calls must not overlap.
struct SoftBoard::State {
    vboard::detail::Model model{vboard::DeviceSpec::Mode::BootRom};
    std::vector<Fault> faults;
    std::vector<WireEntry> wire;
    std::vector<unsigned> time_limits;
    SoftBoard::Script script;
    int last_request = -1;
    bool gone = false;
    Bytes in_stream;  // what the device still has to send of its bulk IN message
};

namespace {

// As the USB layer names its failures over libusb.
[[noreturn]] void fail(WireEntry& e, S status, int code, const Transfer& t) {
    e.status = status;
    char op[96];
    if (t.control)
        snprintf(op, sizeof op, "USB control request 0x%02x (bmRequestType 0x%02x)", t.bRequest, t.bmRequestType);
    else
        snprintf(op, sizeof op, "USB bulk %s on endpoint 0x%02x", t.in ? "read" : "write", t.endpoint);
    throw usb::Error(code, op);
}

class Connection : public usb::Transport {
public:
    explicit Connection(std::shared_ptr<SoftBoard::State> s) : s_(std::move(s)) {}

    int control_transfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data,
                         uint16_t wLength, unsigned timeout_ms) override {
        Transfer t;
        t.control = true;
        t.in = bmRequestType & 0x80;
        t.bmRequestType = bmRequestType;
        t.bRequest = bRequest;
        t.wValue = wValue;
        t.wIndex = wIndex;
        t.wLength = wLength;
        t.length = wLength;
        WireEntry& e = begin(t, timeout_ms);
        e.bmRequestType = bmRequestType;
        e.bRequest = bRequest;
        e.wValue = wValue;
        e.wIndex = wIndex;
        e.wLength = wLength;
        if (t.in)
            e.asked = wLength;
        else if (wLength)
            e.data.assign(data, data + wLength);
        // Set ahead of the faults, so that bulk transfers after a request that failed still carry
        // it as their last_request.
        s_->last_request = bRequest;
        const std::optional<Fault> f = common_faults(e, t);
        s_->in_stream.clear();  // a new request: what the device had left to send is dropped
        // With keep 4 of 8 bytes the caller gets an I/O error and neither model nor script sees
        // the request; the entry still holds all 8 bytes. A keep of the full length changes
        // nothing.
        if (!t.in && f && f->kind == K::Short && f->keep < wLength) {
            // Part of the data stage taken: the device does not act on the request.
            e.status = S::Ok;
            char op[96];
            snprintf(op, sizeof op, "USB control request 0x%02x (bmRequestType 0x%02x)", bRequest, bmRequestType);
            throw usb::Error(usb::ERROR_IO, op);
        }
        const Reply r = s_->script ? s_->script(t, e.data)
                                   : s_->model.control(bmRequestType, bRequest, wValue, wIndex, wLength, e.data);
        answered(e, r, t);
        if (!t.in) {
            e.status = S::Ok;
            return wLength;
        }
        // The fault changes the answer after the model has made it, so the model has moved on as
        // if its own answer had gone out.
        Bytes answer = reply_of(r, f);
        if (answer.size() > wLength) answer.resize(wLength);  // a control answer stops at wLength
        return deliver(e, std::move(answer), data);
    }

    int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, unsigned timeout_ms) override {
        Transfer t;
        t.endpoint = endpoint;
        t.in = endpoint & 0x80;
        t.length = uint32_t(std::max(0, length));
        t.last_request = s_->last_request;
        WireEntry& e = begin(t, timeout_ms);
        e.kind = WireEntry::Kind::Bulk;
        e.endpoint = endpoint;
        // Refused before the faults, so none is looked up for an endpoint the board does not have.
        if (endpoint != vboard::EP_BULK_OUT && endpoint != vboard::EP_BULK_IN) fail(e, S::Refused, usb::ERROR_IO, t);
        if (t.in)
            e.asked = t.length;
        else
            e.data.assign(data, data + length);
        const std::optional<Fault> f = common_faults(e, t);
        if (!t.in) {
            // A copy, so that the log keeps what the host sent while the device sees the shortened
            // data.
            Bytes out = e.data;
            const bool shorten = f && f->kind == K::Short;
            if (shorten && out.size() > f->keep) out.resize(f->keep);
            const Reply r = s_->script ? s_->script(t, out) : s_->model.bulk_out(out);
            answered(e, r, t);
            e.status = S::Ok;
            // With keep 100 of a 512-byte write the device is given 100 bytes and the caller gets
            // an error; without the fault the reply's own count decides.
            const size_t taken = shorten ? out.size() : r.taken;
            // A write the device took only part of is no success, even without an error.
            if (taken != size_t(length)) {
                char op[96];
                snprintf(op, sizeof op, "USB bulk write on endpoint 0x%02x (%zu of %d bytes taken)", endpoint, taken,
                         length);
                throw usb::Error(usb::ERROR_IO, op);
            }
            return length;
        }
        // A byte stream, as the virtual board's: the rest of a message under way, else
        // the model's next one.
        Bytes& msg = s_->in_stream;
        // The model is asked again only once the last message has been read to its end; a longer
        // one is spread over several reads.
        if (msg.empty()) {
            const Reply r = s_->script ? s_->script(t, {}) : s_->model.bulk_in(t.length);
            answered(e, r, t);
            msg = r.data;
        }
        if (f && f->kind == K::Replace) msg = f->reply;
        if (f && f->kind == K::Short && msg.size() > f->keep) msg.resize(f->keep);
        vboard::detail::StreamRead got = vboard::detail::read_stream(msg, t.length, 512);
        // A changed message is not carried on: what is left of it must not turn up in the next
        // read.
        if (f && (f->kind == K::Replace || f->kind == K::Short)) msg.clear();
        if (got.end == vboard::detail::StreamRead::End::Overflow) {  // a bulk device that has more babbles
            e.data = got.data;
            fail(e, S::Overflow, usb::ERROR_OVERFLOW, t);
        }
        return deliver(e, std::move(got.data), data);
    }

    std::vector<usb::Endpoint> interface0_endpoints() override {
        if (s_->gone) throw usb::Error(usb::ERROR_NO_DEVICE, "reading the active configuration");
        return {{vboard::EP_BULK_OUT, 2}, {vboard::EP_BULK_IN, 2}};
    }

private:
    // wire and time_limits grow together, so one index serves both. The reference holds until the
    // next transfer adds an entry, which may move the vector's elements.
    WireEntry& begin(const Transfer&, unsigned timeout_ms) {
        s_->time_limits.push_back(timeout_ms);
        s_->wire.emplace_back();
        s_->wire.back().status = S::Pending;
        return s_->wire.back();
    }

    // What happens before the device sees the transfer: the board gone, and the
    // faults that end it there. Returns the fault that changes the answer, if any.
    std::optional<Fault> common_faults(WireEntry& e, const Transfer& t) {
        if (s_->gone) fail(e, S::NoDevice, usb::ERROR_NO_DEVICE, t);
        std::optional<Fault> f = vboard::detail::pick_fault(s_->faults, t);
        if (!f) return f;
        switch (f->kind) {
            case K::NoAnswer: fail(e, S::Cancelled, usb::ERROR_TIMEOUT, t);
            case K::Stall: fail(e, S::Stall, usb::ERROR_PIPE, t);
            // gone is set first because fail() throws; nothing here clears it, so later transfers
            // on any connection fail too.
            case K::Unplug: s_->gone = true; fail(e, S::NoDevice, usb::ERROR_NO_DEVICE, t);
            default: return f;
        }
    }

    // The device's own refusals: silence runs into the time limit, a stall.
    static void answered(WireEntry& e, const Reply& r, const Transfer& t) {
        if (r.kind == Reply::Kind::Nak) fail(e, S::Cancelled, usb::ERROR_TIMEOUT, t);
        if (r.kind == Reply::Kind::Stall) fail(e, S::Stall, usb::ERROR_PIPE, t);
    }

    static Bytes reply_of(const Reply& r, const std::optional<Fault>& f) {
        Bytes answer = r.data;
        if (f && f->kind == K::Replace) answer = f->reply;
        if (f && f->kind == K::Short && answer.size() > f->keep) answer.resize(f->keep);
        return answer;
    }

    static int deliver(WireEntry& e, Bytes answer, uint8_t* data) {
        // `data` must have room for the whole answer, as nothing is cut here. An empty answer
        // skips the copy, since `data` may then be null.
        if (!answer.empty()) std::memcpy(data, answer.data(), answer.size());
        e.data = std::move(answer);
        e.status = S::Ok;
        return int(e.data.size());
    }

    std::shared_ptr<SoftBoard::State> s_;
};

}  // namespace

SoftBoard::SoftBoard() : state_(std::make_shared<State>()) {}

void SoftBoard::set_bl2(Bytes image, std::vector<vboard::Bl2Request> script) {
    state_->model.set_bl2(std::move(image), std::move(script));
}

void SoftBoard::inject(Fault f) { state_->faults.push_back(std::move(f)); }

// While a script is set the model sees no transfers, so booted() and error() stay as they were.
void SoftBoard::answer_with(Script script) { state_->script = std::move(script); }

// Another connection is another handle on the same device, not a fresh one; it stays usable after
// the SoftBoard is gone.
std::unique_ptr<usb::Transport> SoftBoard::connect() { return std::make_unique<Connection>(state_); }

const std::vector<WireEntry>& SoftBoard::wire() const { return state_->wire; }
const std::vector<unsigned>& SoftBoard::time_limits() const { return state_->time_limits; }
bool SoftBoard::booted() const { return state_->model.booted(); }
std::string SoftBoard::error() const { return state_->model.error; }

}  // namespace kv::fuzz

/*
 * Plays the board's side of a recorded USB conversation and holds a live host to the recorded one.
 * The constructor does all the parsing: it picks the device, pairs submissions with completions
 * into steps, notes the pauses that count and rebuilds the image; none of that changes later, so
 * it can be read without the lock. answer() then takes one step for each matching transfer, and
 * seen() ends a step that was left unanswered, so both must be fed from the same board. The first
 * failure is latched in failure_ and decides what passed() and report() say.
 */
#include "tests/support/replay.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "bootrom/protocol.h"

namespace kv::vboard {
namespace {

// The wait after run that matters: shorter ones are the host's own pace.
constexpr double MIN_PAUSE = 0.1;
// Where the boot ROM's part of the image goes, and so its first byte.
constexpr uint32_t LOAD_ADDRESS = 0xFFFA0000;
// The furthest BL2 data can be placed: a request's offset below 32 MiB (the AMLS
// block's wValue counts it in 512-byte units, in 16 bits) and its data within 512
// transfers of 64 KiB (their wValues, likewise).
constexpr uint64_t MAX_BL2_OFFSET = 65536ull * 512;
constexpr uint64_t MAX_BL2_LENGTH = 512ull * 65536;

// Bits 5 and 6 of bmRequestType hold the request's type: 0xC0 & 0x60 is 0x40, a vendor request,
// while 0x80 & 0x60 is 0, a standard one. A transfer without a setup packet is neither.
bool vendor(const UrbEvent& e) { return e.has_setup && (e.setup[0] & 0x60) == 0x40; }
bool standard(const UrbEvent& e) { return e.has_setup && (e.setup[0] & 0x60) == 0; }
bool cancelled(int status) { return status == -ENOENT || status == -ECONNRESET; }
bool gone(int status) { return status == -ESHUTDOWN || status == -ENODEV; }

// Short data reads as 0 instead of failing, so a write request without a full address never counts
// as a load. The top byte is widened before its shift, since in an int it could reach the sign
// bit.
uint32_t le32(const Bytes& b, size_t at) {
    return b.size() < at + 4 ? 0 : uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}

std::string what(const UrbEvent& e) {
    const char* dir = e.in() ? "IN" : "OUT";
    if (e.xfer == 2 && e.has_setup)
        return printf_string("control %s %02x %02x %04x %04x len %u", dir, e.setup[0], e.setup[1],
                             e.setup[2] | e.setup[3] << 8, e.setup[4] | e.setup[5] << 8, e.setup[6] | e.setup[7] << 8);
    const char* kind = e.xfer == 3 ? "bulk" : e.xfer == 1 ? "interrupt" : e.xfer == 2 ? "control" : "isochronous";
    if (e.in()) return printf_string("%s IN of up to %u bytes", kind, e.length);
    return printf_string("%s OUT of %u bytes", kind, e.length);
}

// A row of hex around `at`: all of it when short.
std::string hex_around(const Bytes& b, size_t at) {
    size_t from = 0, to = b.size();
    if (b.size() > 32) {
        // For 100 bytes and `at` 37 the row is 32 to 47. `at` can be the size itself, when one
        // side simply ended: for 48 bytes and `at` 48 the row would be empty, so it steps back to
        // 32.
        from = std::min(at, b.size()) & ~size_t(15);
        if (from >= b.size()) from = b.size() & ~size_t(15);
        if (from == b.size() && from) from -= 16;
        to = std::min(b.size(), from + 16);
    }
    std::string s = printf_string("%zu bytes", b.size());
    if (b.size() > 32)
        s += printf_string(", from byte %zu:", from);
    else
        s += ":";
    for (size_t i = from; i < to; ++i) s += printf_string(" %02x", b[i]);
    if (to < b.size()) s += " ...";
    return s;
}

}  // namespace

Replay::Replay(const std::string& capture) : path_(capture) {
    const std::vector<CapturedEvent> events = read_capture(capture);
    // The board: the first device that gets a vendor request.
    auto first = std::find_if(events.begin(), events.end(), [](const CapturedEvent& c) {
        return c.urb.type == UrbEvent::Type::Submit && vendor(c.urb);
    });
    if (first == events.end()) throw std::runtime_error(capture + " holds no vendor request: no boot ROM talks in it");
    bus_ = first->bus;
    devnum_ = first->urb.devnum;
    std::map<uint64_t, size_t> open;  // URB id -> step awaiting its completion
    for (const CapturedEvent& c : events) {
        if (c.bus != bus_ || c.urb.devnum != devnum_) continue;
        if (c.urb.type == UrbEvent::Type::Submit) {
            if (standard(c.urb)) continue;
            Step s;
            s.frame = c.frame;
            s.sent = c.time;
            s.submit = c.urb;
            s.cut = !c.urb.in() && c.captured < c.urb.length;
            open[c.urb.id] = steps_.size();
            steps_.push_back(std::move(s));
        } else if (c.urb.type == UrbEvent::Type::Complete) {
            // Nothing is found for the kernel's standard requests, which are never put in `open`,
            // nor for a transfer submitted before the capture began.
            auto it = open.find(c.urb.id);
            if (it == open.end()) continue;
            steps_[it->second].complete = c.urb;
            steps_[it->second].done = c.time;
            steps_[it->second].done_frame = c.frame;
            // usbmon's ids can come back for a later transfer, so a finished one must not stay
            // here.
            open.erase(it);
        }
    }
    for (size_t i = 1; i < steps_.size(); ++i) {
        const Step& run = steps_[i - 1];
        if (!vendor(run.submit) || run.submit.setup[1] != bootrom::proto::REQ_RUN_IN_ADDR || !run.complete) continue;
        // The pause runs from the completion of the run request to the next submission: done at
        // 5.0 s and sent at 7.0 s gives a min_gap of 2.0. Under MIN_PAUSE it stays 0 and answer()
        // checks no time.
        const double pause = steps_[i].sent - run.done;
        if (pause >= MIN_PAUSE) steps_[i].min_gap = pause;
    }
    analyse();
}

// Follows the host through the boot ROM's and BL2's requests to find the image.
void Replay::analyse() {
    // Grows the image as needed; the resize fills gaps with 0, and a later write over the same
    // place wins.
    auto put = [this](uint64_t at, const Bytes& b) {
        if (b.empty()) return;
        if (image_.size() < at + b.size()) image_.resize(at + b.size());
        std::copy(b.begin(), b.end(), image_.begin() + ptrdiff_t(at));
    };
    struct Request {
        uint32_t length = 0, offset = 0;
        bool acknowledged = false;
        std::vector<Bytes> transfers;
        unsigned frame = 0;  // where BL2 asked for it
    };
    auto refuse = [this](unsigned frame, const std::string& why) {
        throw std::runtime_error(path_ + ": frame " + std::to_string(frame) + ": " + why);
    };
    std::vector<Request> requests;
    // What the next bulk transfer means, set by the vendor request before it. Each vendor request
    // starts from None again, so data after an unrelated request is not taken for the image.
    enum class In { None, Load, Fetch, Fetched, Transfer } in = In::None;
    uint64_t load_at = 0;
    for (const Step& s : steps_) {
        const UrbEvent& e = s.submit;
        const bool ok = s.complete && s.complete->status == 0;
        if (vendor(e)) {
            in = In::None;
            const uint8_t req = e.setup[1];
            const uint32_t address = le32(e.data, 0);
            if (req == bootrom::proto::REQ_WR_LARGE_MEM && address >= LOAD_ADDRESS) {
                in = In::Load;
                load_at = address - LOAD_ADDRESS;
                // The length it announces: the image is at least that long, even when
                // none of it gets through. It must fit in the address space.
                const uint64_t length = le32(e.data, 4);
                // Added in 64 bits, so that the sum cannot wrap: 0x1000 bytes at 0xFFFFF000 end
                // exactly at 4 GiB and pass, one more is refused. This also keeps an announced
                // image within 0x60000 bytes before anything is allocated for it.
                if (uint64_t(address) + length > (uint64_t(1) << 32))
                    refuse(s.frame, printf_string("a large write announces %llu bytes at 0x%08x, beyond the end of "
                                                  "the 32-bit address space",
                                                  static_cast<unsigned long long>(length), address));
                const uint64_t end = load_at + length;
                if (image_.size() < end) image_.resize(end);
            } else if (req == bootrom::proto::REQ_GET_AMLC) {
                in = In::Fetch;
            } else if (req == bootrom::proto::REQ_WRITE_AMLC && !requests.empty()) {
                in = In::Transfer;
                requests.back().transfers.emplace_back();
            }
            continue;
        }
        if (e.xfer == 2) continue;
        if (e.in()) {
            const Bytes answer = ok ? s.complete->data : Bytes{};
            // Only a successful answer with the AMLC mark and at least 16 bytes opens a request;
            // after any other the state stays Fetch, so that a repeated read can still bring it.
            if (in == In::Fetch && answer.size() >= 16 && std::equal(answer.begin(), answer.begin() + 4, "AMLC")) {
                requests.push_back({le32(answer, 8), le32(answer, 12), false, {}, s.done_frame});
                in = In::Fetched;
            }
        } else if (in == In::Load) {
            put(load_at, e.data);
            load_at += e.data.size();
        } else if (in == In::Fetched) {
            requests.back().acknowledged = ok;
        } else if (in == In::Transfer) {
            Bytes& t = requests.back().transfers.back();
            t.insert(t.end(), e.data.begin(), e.data.end());
        }
    }
    for (Request& r : requests) {
        auto& t = r.transfers;
        // A short last transfer marked AMLS goes with the data but is no part of the image. It is
        // dropped before the lengths are added up, or it would be placed behind the data.
        if (!t.empty() && t.back().size() <= bootrom::proto::AMLC_AMLS_BLOCK_LENGTH && t.back().size() >= 4 &&
            std::equal(t.back().begin(), t.back().begin() + 4, "AMLS"))
            t.pop_back();
        uint64_t sent = 0;
        for (const Bytes& b : t) sent += b.size();
        // Checked before put() allocates: with the offset under 32 MiB and at most 32 MiB sent, a
        // piece ends below 64 MiB. A request that was sent nothing places nothing, so its offset
        // does not matter.
        if (!t.empty() && (r.offset >= MAX_BL2_OFFSET || sent > MAX_BL2_LENGTH))
            refuse(r.frame, printf_string("BL2 asks for %u bytes at offset %u and is sent %llu, beyond the %llu MiB "
                                          "a request's data can reach",
                                          r.length, r.offset, static_cast<unsigned long long>(sent),
                                          static_cast<unsigned long long>((MAX_BL2_OFFSET + MAX_BL2_LENGTH) >> 20)));
        uint64_t at = r.offset;
        for (const Bytes& b : t) {
            put(at, b);
            at += b.size();
        }
    }
    const size_t n = requests.size();
    // BL2 closes by asking once more for the same piece. The host acknowledges this repeat but
    // sends no data, which tells it from a piece sent twice. n is tested first, as n - 2 would
    // wrap below 2.
    booted_ = n >= 2 && requests[n - 1].length == requests[n - 2].length &&
              requests[n - 1].offset == requests[n - 2].offset && requests[n - 1].acknowledged &&
              requests[n - 1].transfers.empty();
}

std::string Replay::device() const { return printf_string("bus %u, device %u", bus_, devnum_); }

std::string Replay::where(size_t i) const {
    return printf_string("step %zu of %zu (frame %u)", i + 1, steps_.size(), steps_[i].frame);
}

std::string Replay::compare(const Step& s, const UrbEvent& e) const {
    const UrbEvent& x = s.submit;
    if (x.xfer != e.xfer || x.in() != e.in())
        return printf_string("the host sent a %s; the capture's host sent a %s", what(e).c_str(), what(x).c_str());
    // The host's bytes of the step: the setup packet, then the data it sends.
    auto bytes = [](const UrbEvent& u) {
        Bytes b;
        if (u.has_setup) b.assign(u.setup.begin(), u.setup.end());
        if (!u.in()) b.insert(b.end(), u.data.begin(), u.data.end());
        return b;
    };
    const Bytes want = bytes(x);
    Bytes got = bytes(e);
    if (s.cut && got.size() > want.size()) got.resize(want.size());  // compare what the capture kept
    const size_t setup = x.has_setup ? 8 : 0;
    if (want != got) {
        // This mismatch stops at the shorter end, so k can equal either size. With 24 bytes wanted
        // and only the first 20 sent in a control transfer, k is 20: data byte 12, expected a
        // value, sent nothing more.
        const size_t k = size_t(std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin());
        const std::string byte = k < setup ? printf_string("byte %zu of the setup packet", k)
                                           : printf_string("data byte %zu (0x%zx)", k - setup, k - setup);
        const std::string expected = k < want.size() ? printf_string("0x%02x", want[k]) : std::string("nothing more");
        const std::string sent = k < got.size() ? printf_string("0x%02x", got[k]) : std::string("nothing more");
        return printf_string("the host's %s differs from the capture's\n", what(e).c_str()) +
               "  expected: " + hex_around(want, k) + "\n" + "  sent:     " + hex_around(got, k) + "\n" +
               "  first difference: " + byte + ": expected " + expected + ", sent " + sent;
    }
    // An IN transfer's data is the board's, so bytes() leaves it out and the length is compared
    // here.
    if (e.in() && e.length != x.length)
        return printf_string("the host asked for %u bytes; the capture's host asked for %u", e.length, x.length);
    // For a cut step the bytes beyond the captured ones cannot be compared, but their number can.
    if (!e.in() && s.cut && e.length != x.length)
        return printf_string("the host sent %u bytes; the capture's host sent %u", e.length, x.length);
    return "";
}

// Called with mu_ held. Only the first reason is kept, as what follows a difference may just be a
// result of it.
void Replay::fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
}

UrbAnswer Replay::answer(const UrbEvent& e) {
    std::lock_guard lock(mu_);
    UrbAnswer stall{UrbAnswer::Kind::Complete, -EPIPE, {}, 0};
    if (!failure_.empty()) return stall;
    const Clock::time_point now = Clock::now();
    // A step left unanswered must end through seen() before the next transfer; next_ already
    // points past it.
    if (waiting_) {
        fail(where(*waiting_) +
             printf_string(": the host sent a %s while this step was still waiting", what(e).c_str()));
        return stall;
    }
    if (next_ >= steps_.size()) {
        fail(printf_string("step %zu: the host sent a %s after the capture's last step", next_ + 1, what(e).c_str()));
        return stall;
    }
    const Step& s = steps_[next_];
    if (std::string diff = compare(s, e); !diff.empty()) {
        fail(where(next_) + ": " + diff);
        return stall;
    }
    if (s.min_gap > 0) {
        // Counted from when the last answer was handed out or an unanswered step ended. A recorded
        // pause of 2 s needs 0.9 * 2 - 0.05, so 1.75 s.
        const double waited = std::chrono::duration<double>(now - last_done_).count();
        // Some slack for a recording host that was slow to go on after its pause.
        if (waited < 0.9 * s.min_gap - 0.05) {
            fail(where(next_) + printf_string(": the host sent it %.3f s after the run request; the capture's host "
                                              "waited %.3f s, and the started code may not answer sooner",
                                              waited, s.min_gap));
            return stall;
        }
    }
    const size_t index = next_++;
    // The capture has no answer to give: its host took the transfer back, or the capture ends
    // first. The id lets seen() tell this transfer's completion from others.
    if (!s.complete || cancelled(s.complete->status)) {
        waiting_ = index;
        waiting_id_ = e.id;
        waiting_since_ = now;
        return {UrbAnswer::Kind::Never, 0, {}, 0};
    }
    last_done_ = now;
    if (gone(s.complete->status)) return {UrbAnswer::Kind::Unplug, 0, {}, 0};
    return {UrbAnswer::Kind::Complete, s.complete->status, s.complete->data, s.complete->length};
}

void Replay::seen(const UrbEvent& e) {
    if (e.type != UrbEvent::Type::Complete) return;
    std::lock_guard lock(mu_);
    // Only the end of the unanswered transfer matters; answered ones were settled in answer().
    if (!waiting_ || e.id != waiting_id_) return;
    const Clock::time_point now = Clock::now();
    const Step& s = steps_[*waiting_];
    const double waited = std::chrono::duration<double>(now - waiting_since_).count();
    const size_t index = *waiting_;
    // Cleared before the checks, so that the step is over even when its time was wrong, and the
    // next pause counts from here.
    waiting_.reset();
    last_done_ = now;
    if (!s.complete) return;  // the capture ends before it: any wait will do
    // A recorded wait of 2 s lets the host give up after 1 s to 4.5 s.
    const double recorded = s.done - s.sent;
    if (waited < 0.5 * recorded)
        fail(where(index) + printf_string(": the host gave up after %.3f s; the capture's host waited %.3f s for an "
                                          "answer that did not come",
                                          waited, recorded));
    else if (waited > 2 * recorded + 0.5)
        fail(where(index) +
             printf_string(": the host waited %.3f s for an answer; the capture's host gave up after %.3f s", waited,
                           recorded));
}

bool Replay::passed() const {
    std::lock_guard lock(mu_);
    // An unanswered step already counts in next_, so a capture that ends with one needs the
    // waiting_ test too.
    return failure_.empty() && !waiting_ && next_ == steps_.size();
}

std::string Replay::report() const {
    std::lock_guard lock(mu_);
    const std::string name = path_.substr(path_.rfind('/') + 1);
    if (!failure_.empty()) return "the replay of " + name + " failed at " + failure_;
    if (waiting_)
        return "the replay of " + name + " stopped at " + where(*waiting_) +
               ": the host never gave up on it, as the capture's host did";
    if (next_ < steps_.size())
        return "the replay of " + name + " stopped short: the host sent " + std::to_string(next_) + " of " +
               std::to_string(steps_.size()) + " steps; the capture goes on with " + where(next_) + ", a " +
               what(steps_[next_].submit);
    return "the replay of " + name + " passed: the host sent all " + std::to_string(steps_.size()) +
           " steps as recorded";
}

}  // namespace kv::vboard

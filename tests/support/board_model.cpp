/*
 * Plays the device's half of a USB boot conversation in memory, one transfer per call, and checks
 * what the host sends against what the protocol and a given image call for. Control and bulk calls
 * go to the ROM handlers until a run request is accepted, after which they go to the BL2 handlers.
 * The BL2 side is a state machine whose steps alternate between control, bulk OUT and bulk IN
 * calls, so the order of calls matters. A mismatch is reported through fail() and the exchange
 * usually carries on, so one run can show several. The stream and fault helpers at the end hold no
 * state of the model.
 */
#include "tests/support/board_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kv::vboard::detail {
namespace {

// The board's own copy of the request codes: sharing the host's table would hide a
// wrong value in it.
constexpr uint8_t WRITE_MEM = 0x01, READ_MEM = 0x02, MODIFY_MEM = 0x04, RUN_IN_ADDR = 0x05, WR_LARGE_MEM = 0x11,
                  RD_LARGE_MEM = 0x12, IDENTIFY_HOST = 0x20, TPL_CMD = 0x30, PASSWORD = 0x35, NOP = 0x36,
                  GET_AMLC = 0x50, WRITE_AMLC = 0x60;
// The USB setup type byte: bit 7 is the direction (set for device to host), and 0x40 marks a
// vendor request to the device.
constexpr uint8_t VENDOR_OUT = 0x40, VENDOR_IN = 0xC0;
// A transfer tops out at 65536 bytes because REQ_WRITE_AMLC carries its length minus one in the
// 16-bit wIndex.
constexpr size_t AMLC_LENGTH = 512, MAX_PIECE = 16384, MAX_TRANSFER = 65536;

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters: 78
// 56 34 12 gives 0x12345678. The caller guarantees four readable bytes.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Filler that is never 0, so that a host reading the wrong bytes sees nonsense.
uint8_t junk(size_t i) {
    uint8_t v = uint8_t(0x5A + i * 37);
    // The sum wraps at 256 and does reach 0, first at i = 46 (90 + 46 * 37 = 1792 = 7 * 256),
    // hence the substitute.
    return v ? v : 0xFF;
}

// Shows at most `most` bytes and marks the cut with dots, which keeps messages within the buffer
// of fail().
std::string hex(ByteView b, size_t most = 16) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size() && i < most; ++i) {
        snprintf(t, sizeof t, i ? " %02x" : "%02x", b[i]);
        s += t;
    }
    if (b.size() > most) s += " ...";
    return s;
}

}  // namespace

// Adds the data as little-endian 32-bit words modulo 2^32. The last one to three bytes count as a
// word padded with zeros: 01 00 00 00 02 03 gives 1 + 0x0302 = 0x0303.
uint32_t amls_checksum(ByteView data) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= data.size(); i += 4) sum += le32(&data[i]);
    uint32_t tail = 0;
    for (size_t k = 0; i + k < data.size(); ++k) tail |= uint32_t(data[i + k]) << (8 * k);
    return sum + tail;
}

// The 16-byte header takes the place of the slice's first 16 bytes instead of being put before
// them, so the block is as long as the slice within 16 to 512 bytes. The checksum covers the whole
// slice, including the bytes the header hides and those past 512.
Bytes amls_block(ByteView slice, uint8_t seq) {
    Bytes b(std::max<size_t>(16, std::min(AMLC_LENGTH, slice.size())), 0);
    if (slice.size() > 16) std::copy(slice.begin() + 16, slice.begin() + b.size(), b.begin() + 16);
    memcpy(b.data(), "AMLS", 4);
    b[4] = seq;
    put_le32(&b[8], amls_checksum(slice));
    return b;
}

// A page at a time: byte by byte, a 64 KiB load was 65536 map lookups.
Bytes Memory::read(uint32_t address, size_t length) const {
    Bytes out(length, 0);
    for (size_t i = 0; i < length;) {
        // The cast wraps the address at 2^32: reading 4 bytes at 0xFFFFFFFE takes 2 from the last
        // page, then goes on at address 0.
        const uint32_t a = uint32_t(address + i);
        const size_t n = std::min<size_t>(PAGE - a % PAGE, length - i);  // a page never spans the wrap
        auto it = pages_.find(a / PAGE);
        // A page nobody wrote is left as the zeros of `out`; a read does not create it.
        if (it != pages_.end()) std::copy_n(it->second.begin() + a % PAGE, n, out.begin() + ptrdiff_t(i));
        i += n;
    }
    return out;
}

void Memory::write(uint32_t address, ByteView data) {
    for (size_t i = 0; i < data.size();) {
        const uint32_t a = uint32_t(address + i);
        const size_t n = std::min<size_t>(PAGE - a % PAGE, data.size() - i);
        auto& page = pages_[a / PAGE];
        // The map lookup creates a missing page as an empty vector. It has to get its full size
        // before the copy, and the zeros keep its unwritten bytes reading as 0.
        if (page.empty()) page.assign(PAGE, 0);
        std::copy_n(data.begin() + ptrdiff_t(i), n, page.begin() + a % PAGE);
        i += n;
    }
}

Model::Model(DeviceSpec::Mode mode) : mode_(mode) {}

// Prints each mismatch but keeps only the first in `error`, since later ones are often its
// consequences. It returns normally, so callers must decide themselves whether to go on; a
// non-empty `error` makes booted() false for good. Text beyond 511 characters is cut.
void Model::fail(const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fprintf(stderr, "vboard: device saw: %s\n", msg);
    if (error.empty()) error = msg;
}

Reply Model::control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                     ByteView out) {
    if (mode_ != DeviceSpec::Mode::BootRom) return {Reply::Kind::Stall, {}, 0};
    if (bl2_) return bl2_control(bmRequestType, bRequest, wValue, wIndex, wLength);
    return rom_control(bmRequestType, bRequest, wValue, wIndex, wLength, out);
}

// Answers one ROM request; a wrong direction or length gets a stall, without an entry in `error`.
// The length checks look at wLength, so `out` must hold that many bytes for an OUT request.
Reply Model::rom_control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                         ByteView out) {
    const Reply stall{Reply::Kind::Stall, {}, 0};
    // wValue is the high half: 0xFFFA and 0x1000 make 0xFFFA1000. Requests that use wValue or
    // wIndex for something else ignore this.
    const uint32_t address = uint32_t(wValue) << 16 | wIndex;
    const bool vendor_out = bmRequestType == VENDOR_OUT;
    if (large_ && large_->blocks_done < large_->count)
        fail("control request 0x%02x while a large %s still expected %u of %u blocks", bRequest,
             large_->write ? "write" : "read", large_->count - large_->blocks_done, large_->count);
    // Any control request ends a large transfer still under way, even one that is then stalled.
    // The check above has to come first, as it reads the counts dropped here.
    large_.reset();
    switch (bRequest) {
        case IDENTIFY_HOST:
            if (bmRequestType != VENDOR_IN) return stall;
            return {Reply::Kind::Done, identity, 0};
        case WRITE_MEM:
            if (!vendor_out || wLength > 64) return stall;
            memory.write(address, out);
            return {};
        case READ_MEM:
            if (bmRequestType != VENDOR_IN || wLength > 64) return stall;
            return {Reply::Kind::Done, memory.read(address, wLength), 0};
        case MODIFY_MEM:
            if (!vendor_out || wLength != 16) return stall;
            return modify(wValue, le32(&out[0]), le32(&out[4]), le32(&out[8]), le32(&out[12]));
        case RUN_IN_ADDR: {
            if (!vendor_out || wLength != 4) return stall;
            uint32_t word = le32(out.data());
            // Bit 4 is left out of the comparison, so the word 0xFFFA0010 matches the address
            // 0xFFFA0000. A mismatch is reported, yet the run still takes place.
            if ((word & ~0x10u) != (address & ~0x10u))
                fail(
                    "REQ_RUN_IN_ADDR data word 0x%08x does not hold the address 0x%08x of its setup "
                    "packet",
                    word, address);
            run_word = word;
            // From here control(), bulk_out() and bulk_in() go to the BL2 handlers; set_bl2() does
            // not turn this back.
            bl2_ = true;
            return {};
        }
        case WR_LARGE_MEM:
        case RD_LARGE_MEM: {
            if (!vendor_out || wLength != 16 || wValue == 0) return stall;
            Large l;
            l.write = bRequest == WR_LARGE_MEM;
            l.address = le32(&out[0]);
            l.total = le32(&out[4]);
            l.block = wValue;
            l.count = wIndex;
            uint64_t most = uint64_t(l.block) * l.count;
            // The total must end inside the last block: 3 blocks of 4096 bytes allow 8193 to
            // 12288. The count is tested first because `most - l.block` would wrap below zero for
            // no blocks.
            if (l.total > most || (l.count && l.total <= most - l.block))
                fail("large %s of %u blocks of %u bytes announces %u bytes", l.write ? "write" : "read", l.count,
                     l.block, l.total);
            if (le32(&out[8]) || le32(&out[12]))
                fail("large transfer parameter block has non-zero bytes 8..15: %s", hex(out).c_str());
            // A count of 0 opens no transfer: completion is found by blocks_done reaching the
            // count after an increment, which 0 would never meet.
            if (l.count) large_ = l;
            return {};
        }
        case TPL_CMD:
        case PASSWORD:
        case NOP:
            if (!vendor_out) return stall;
            return {};
        default: return stall;
    }
}

// Goes through Memory, so an address never written gives 0 and a word may straddle two pages.
uint32_t Model::word(uint32_t address) const {
    const Bytes b = memory.read(address, 4);
    return le32(b.data());
}

void Model::set_word(uint32_t address, uint32_t value) {
    uint8_t v[4];
    put_le32(v, value);
    memory.write(address, v);
}

// The modify-memory opcodes as the ROM carries them out on its memory: registers are
// words of the same memory. An opcode the ROM does not know is taken and does nothing.
Reply Model::modify(uint16_t opcode, uint32_t a1, uint32_t data, uint32_t mask, uint32_t a2) {
    // Each case works on whole 32-bit words except 7, where `data` is a byte count. As an example
    // of case 4, an old word 0x12345678 with mask 0x0000FF00 and data 0xAAAAAAAA becomes
    // 0x1234AA78.
    switch (opcode) {
        case 0: set_word(a1, data); break;                                // writeReg
        case 1: set_word(a1, word(a1) & mask); break;                     // maskRegAND
        case 2: set_word(a1, word(a1) | mask); break;                     // maskRegOR
        case 3: set_word(a1, word(a1) & ~mask); break;                    // maskRegNAND
        case 4: set_word(a1, (word(a1) & ~mask) | (data & mask)); break;  // writeRegBits
        case 5: set_word(a1, word(a2)); break;                            // copyReg: a1 dest
        case 6: set_word(a1, word(a2) & mask); break;                     // copyRegMaskAND
        case 7:                                                           // memcpy: a2 dest
            // The model holds its memory in the host's: a count beyond what any test
            // copies is refused rather than allocated.
            if (data > MAX_MEMCPY) return {Reply::Kind::Stall, {}, 0};
            // The source is read into a buffer of its own before anything is written, so
            // overlapping ranges copy correctly. Source and destination are the other way round
            // from case 5.
            memory.write(a2, memory.read(a1, data));
            break;
        default: break;
    }
    return {};
}

// Gives the size of the next block of a large write: with blocks of 4096 and a total of 10000, the
// third is 1808. BL2 data has no such message size and gives 0.
size_t Model::bulk_out_message() const {
    if (mode_ != DeviceSpec::Mode::BootRom || bl2_ || !large_ || !large_->write) return 0;
    return size_t(std::min<uint64_t>(large_->block, large_->total - large_->pos));
}

Reply Model::bulk_out(ByteView data) {
    const Reply nak{Reply::Kind::Nak, {}, 0};
    if (mode_ != DeviceSpec::Mode::BootRom) return nak;
    if (bl2_) return bl2_bulk_out(data);
    if (!large_ || !large_->write) {
        fail("bulk OUT of %zu bytes that no large write announced", data.size());
        return nak;
    }
    Large& l = *large_;
    const uint64_t left = l.total - l.pos;
    const size_t want = size_t(std::min<uint64_t>(l.block, left));
    // A block of the wrong size is reported but still stored and counted, and the position moves
    // by what really came.
    if (data.size() != want) fail("large write block %u has %zu bytes, expected %zu", l.blocks_done, data.size(), want);
    memory.write(uint32_t(l.address + l.pos), data);
    l.pos += data.size();
    // The reset destroys what `l` refers to, so nothing may use `l` after it.
    if (++l.blocks_done == l.count) large_.reset();
    return {Reply::Kind::Done, {}, data.size()};
}

// Serves the next block of a large read and refuses when none is open. The requested size is not
// consulted: the reply holds the whole block, and fitting it to the host's buffer is left to the
// caller.
Reply Model::bulk_in(size_t asked) {
    const Reply nak{Reply::Kind::Nak, {}, 0};
    if (mode_ != DeviceSpec::Mode::BootRom) return nak;
    if (bl2_) return bl2_bulk_in(asked);
    if (!large_ || large_->write) return nak;
    Large& l = *large_;
    // Clamped at 0, so blocks announced beyond the total come back empty instead of wrapping to a
    // huge length.
    const uint64_t left = l.total > l.pos ? l.total - l.pos : 0;
    const size_t n = size_t(std::min<uint64_t>(l.block, left));
    Reply r{Reply::Kind::Done, memory.read(uint32_t(l.address + l.pos), n), 0};
    l.pos += n;
    if (++l.blocks_done == l.count) large_.reset();
    return r;
}

// Starts the BL2 exchange afresh with a new image and script. An earlier `error` stays, as does
// the ROM or BL2 phase.
void Model::set_bl2(Bytes image, std::vector<Bl2Request> script) {
    image_ = std::move(image);
    script_ = std::move(script);
    state_ = Bl2State::Idle;
    next_ = 0;
    prev_.reset();
    served_ = 0;
    end_acked_ = data_after_end_ = false;
}

// True once the host has acknowledged the repeated request that ends the exchange, provided it
// sent no data afterwards and no mismatch was seen at any time.
bool Model::booted() const { return error.empty() && end_acked_ && !data_after_end_; }

std::string Model::where() const {
    char s[96];
    // served_ counts finished requests, so the first one appears in messages as request 0.
    snprintf(s, sizeof s, "request %u (length %u, offset %u)", served_, cur_.length, cur_.offset);
    return s;
}

// Takes the two requests that steer BL2, both without a data stage. A normal request goes Fetch,
// AwaitOkay, Ready, then Receiving and Ack once per data transfer and once more for the AMLS
// block, then back to Idle. A repeated request goes from AwaitOkay straight to Ended.
Reply Model::bl2_control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength) {
    const Reply stall{Reply::Kind::Stall, {}, 0};
    if (bmRequestType != VENDOR_OUT || wLength != 0) return stall;
    if (bRequest == GET_AMLC) {
        if (wValue != AMLC_LENGTH || wIndex != 0)
            fail("REQ_GET_AMLC with wValue %u wIndex %u, expected 512 and 0", wValue, wIndex);
        if (state_ != Bl2State::Idle && state_ != Bl2State::Fetch && state_ != Bl2State::Ended)
            fail("REQ_GET_AMLC before %s was finished", where().c_str());
        if (script_.empty()) return {};  // BL2 has nothing to ask: the fetch goes unanswered
        // Past the end of the script its last request is handed out again, and a request equal to
        // the previous one is how BL2 says it is done. With a script A, B the third fetch gives B
        // again and sets cur_repeat_. prev_ and next_ move only when the answer is read, so
        // fetching twice without a read is no repeat.
        cur_ = next_ < script_.size() ? script_[next_] : script_.back();
        cur_repeat_ = prev_ && *prev_ == cur_;
        state_ = Bl2State::Fetch;
        return {};
    }
    if (bRequest == WRITE_AMLC) {
        // wIndex is the length minus one: 511 announces 512 bytes, 65535 announces 65536.
        expect_n_ = size_t(wIndex) + 1;
        received_.clear();
        if (state_ == Bl2State::Ended) {
            fail(
                "REQ_WRITE_AMLC after the repeated request (length %u, offset %u), which "
                "needs no data",
                cur_.length, cur_.offset);
            // Stays set until set_bl2(), so booted() remains false; check_transfer() then skips
            // the data and its acknowledgement leads back to Ended.
            data_after_end_ = true;
            is_amls_ = false;
            state_ = Bl2State::Receiving;
            return {};
        }
        if (state_ != Bl2State::Ready) {
            fail("REQ_WRITE_AMLC out of turn (%s)", where().c_str());
            is_amls_ = false;
            transfer_ = transfers_ + 1;  // nothing to compare against
            state_ = Bl2State::Receiving;
            return {};
        }
        // Data transfers are numbered from 0 and the AMLS block follows the last. A slice of 70000
        // bytes takes 65536, then 4464, then the block as number 2; an empty slice has the block
        // at once.
        is_amls_ = transfer_ == transfers_;
        size_t want_n, want_v;
        if (is_amls_) {
            want_n = std::max<size_t>(16, std::min(AMLC_LENGTH, slice_.size()));
            // Counted in 512-byte units from the start of the image, whereas the wValue of a data
            // transfer below counts from the start of the slice: 0, 128, 256.
            want_v = cur_.offset / AMLC_LENGTH;
        } else {
            want_n = std::min(MAX_TRANSFER, slice_.size() - transfer_ * MAX_TRANSFER);
            want_v = transfer_ * MAX_TRANSFER / AMLC_LENGTH;
        }
        if (wValue != want_v || expect_n_ != want_n)
            fail(
                "%s: REQ_WRITE_AMLC for %s has wValue %u wIndex %u, expected wValue %zu "
                "wIndex %zu",
                where().c_str(), is_amls_ ? "the AMLS block" : "a data transfer", wValue, wIndex, want_v, want_n - 1);
        state_ = Bl2State::Receiving;
        return {};
    }
    return stall;
}

Reply Model::bl2_bulk_out(ByteView data) {
    const Reply nak{Reply::Kind::Nak, {}, 0};
    if (state_ == Bl2State::AwaitOkay) {
        // The twelve bytes not listed are zero and are compared too.
        static const uint8_t okay[16] = {'O', 'K', 'A', 'Y'};
        if (data.size() != 16 || memcmp(data.data(), okay, 16) != 0)
            fail(
                "reply to the AMLC request (length %u, offset %u) is [%s], expected \"OKAY\" "
                "and 12 zero bytes",
                cur_.length, cur_.offset, hex(data).c_str());
        // The acknowledged repeat ends the exchange, so no slice is prepared.
        if (cur_repeat_) {
            end_acked_ = true;
            state_ = Bl2State::Ended;
            return {Reply::Kind::Done, {}, data.size()};
        }
        const uint64_t size = image_.size();
        const uint64_t from = std::min<uint64_t>(cur_.offset, size);
        // Added in 64 bits so that offset plus length cannot wrap. Both ends are clamped to the
        // image: offset 900 and length 200 in an image of 1000 bytes give a slice of 100.
        const uint64_t to = std::min<uint64_t>(uint64_t(cur_.offset) + cur_.length, size);
        slice_.assign(image_.begin() + from, image_.begin() + to);
        transfers_ = (slice_.size() + MAX_TRANSFER - 1) / MAX_TRANSFER;
        transfer_ = 0;
        state_ = Bl2State::Ready;
        return {Reply::Kind::Done, {}, data.size()};
    }
    if (state_ == Bl2State::Receiving) {
        if (data.size() > MAX_PIECE)
            fail("%s: a bulk OUT piece of %zu bytes, more than 16384", where().c_str(), data.size());
        if (received_.size() + data.size() > expect_n_)
            fail("%s: %zu bytes sent where REQ_WRITE_AMLC announced %zu", where().c_str(),
                 received_.size() + data.size(), expect_n_);
        received_.insert(received_.end(), data.begin(), data.end());
        // Pieces add up until the announced length is reached. The content is checked then, and
        // the host must read the acknowledgement before it may announce more.
        if (received_.size() >= expect_n_) {
            check_transfer();
            state_ = Bl2State::Ack;
        }
        return {Reply::Kind::Done, {}, data.size()};
    }
    fail("bulk OUT of %zu bytes that BL2 did not expect", data.size());
    return nak;
}

void Model::check_transfer() {
    // Covers data sent after the end and transfers announced out of turn, which have no expected
    // content.
    if (data_after_end_ || transfer_ > transfers_) return;
    if (!is_amls_) {
        const size_t pos = transfer_ * MAX_TRANSFER;
        const size_t n = std::min(MAX_TRANSFER, slice_.size() - pos);
        if (received_.size() != n) return;  // already reported
        for (size_t i = 0; i < n; ++i)
            if (received_[i] != slice_[pos + i]) {
                // Only the first differing byte is reported, since a shifted transfer would differ
                // nearly everywhere.
                fail(
                    "%s: transfer %zu byte %zu (image offset %zu) is 0x%02x, the image has "
                    "0x%02x",
                    where().c_str(), transfer_, i, size_t(cur_.offset) + pos + i, received_[i], slice_[pos + i]);
                return;
            }
        return;
    }
    // The sequence number counts the requests served before, and its field is one
    // byte: the 257th request cannot be closed (the host refuses to send it), and a
    // number that wrapped to 0 there is a mismatch, not the board's expectation.
    const Bytes want = amls_block(slice_, uint8_t(served_));
    // An expected block has at least 16 bytes, so equal sizes also make the header reads below
    // stay in range.
    if (received_.size() != want.size()) return;  // already reported
    // The tests run from the marker to the contents and stop at the first that fails, giving one
    // message per block.
    if (memcmp(received_.data(), "AMLS", 4) != 0)
        fail("%s: AMLS block starts [%s]", where().c_str(), hex(received_).c_str());
    else if (received_[4] != served_)
        fail("%s: AMLS seq is %u, expected %u%s", where().c_str(), received_[4], served_,
             served_ > 255 ? ", which one byte cannot hold" : "");
    else if (received_[5] || received_[6] || received_[7] || le32(&received_[12]))
        fail("%s: AMLS header has non-zero reserved bytes: [%s]", where().c_str(), hex(received_).c_str());
    else if (le32(&received_[8]) != le32(&want[8]))
        fail("%s: AMLS checksum is 0x%08x, expected 0x%08x", where().c_str(), le32(&received_[8]), le32(&want[8]));
    else
        for (size_t i = 16; i < want.size(); ++i)
            if (received_[i] != want[i]) {
                fail("%s: AMLS block byte %zu is 0x%02x, the image has 0x%02x", where().c_str(), i, received_[i],
                     want[i]);
                break;
            }
}

Reply Model::bl2_bulk_in(size_t) {
    if (state_ == Bl2State::Fetch) {
        Bytes r(AMLC_LENGTH);
        // Filler goes in first and the fields over it, leaving bytes 4 to 7 and everything from 16
        // on as nonsense the host must not rely on.
        for (size_t i = 0; i < r.size(); ++i) r[i] = junk(i);
        memcpy(r.data(), "AMLC", 4);
        put_le32(&r[8], cur_.length);
        put_le32(&r[12], cur_.offset);
        // The request counts as handed out only now that the host reads it; the next fetch
        // compares against this.
        prev_ = cur_;
        if (next_ < script_.size()) ++next_;
        state_ = Bl2State::AwaitOkay;
        return {Reply::Kind::Done, r, 0};
    }
    if (state_ == Bl2State::Ack) {
        Bytes r(16);
        for (size_t i = 0; i < r.size(); ++i) r[i] = junk(i + 100);
        memcpy(r.data(), "OKAY", 4);
        // Tested first, because data after the end must not count as a served request. Otherwise
        // the AMLS block closes the request and raises the sequence number expected next, while a
        // data transfer only moves on to the following one.
        if (data_after_end_) {
            state_ = Bl2State::Ended;
        } else if (is_amls_) {
            ++served_;
            state_ = Bl2State::Idle;
        } else {
            ++transfer_;
            state_ = Bl2State::Ready;
        }
        return {Reply::Kind::Done, r, 0};
    }
    return {Reply::Kind::Nak, {}, 0};
}

// `packet` must not be 0. With 1000 bytes waiting and packets of 512, room for 512 gives a part
// and leaves 488; room for 600 is not whole packets, so 600 are delivered and 400 lost.
StreamRead read_stream(Bytes& message, size_t room, size_t packet) {
    StreamRead r;
    if (message.size() <= room) {
        r.data = std::move(message);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly to show that
        // the message is used up.
        message.clear();
    } else if (room % packet == 0) {
        r.end = StreamRead::End::Part;
        r.data.assign(message.begin(), message.begin() + ptrdiff_t(room));
        message.erase(message.begin(), message.begin() + ptrdiff_t(room));
    } else {
        r.end = StreamRead::End::Overflow;
        r.data.assign(message.begin(), message.begin() + ptrdiff_t(room));
        message.clear();
    }
    return r;
}

namespace {

// A Replace fault concerns only IN transfers. As this is asked first, its predicate is not called
// for an OUT transfer.
bool applies(const Fault& f, const Transfer& t) {
    if (f.kind == Fault::Kind::Replace) return t.in;
    return true;
}

}  // namespace

std::optional<Fault> pick_fault(std::vector<Fault>& faults, const Transfer& t) {
    std::optional<Fault> chosen;
    for (size_t i = 0; i < faults.size();) {
        Fault& f = faults[i];
        const bool hit = applies(f, t) && f.when && f.when(t);  // every predicate sees it
        if (hit && !chosen) {
            // Copied before the erase, which invalidates `f`. The earliest match in the list wins,
            // and later matches stay for another transfer.
            chosen = f;
            if (!f.persistent) {
                faults.erase(faults.begin() + ptrdiff_t(i));
                // The erase moved the next fault into place i, so stepping on would skip it.
                continue;
            }
        }
        ++i;
    }
    return chosen;
}

}  // namespace kv::vboard::detail

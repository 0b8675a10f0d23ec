// The boot-ROM client byte for byte, over the in-process board with no bus under it:
// for each operation, a row with the call, every transfer it must make (setup packet,
// endpoint, length, data, time limit) with the device's answer to each, and what the
// call must make of those answers. The bytes are written out as the protocol has
// them, so that any change of the encoding fails a row.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bootrom/amlogic_soc.h"
#include "tests/support/soft_board.h"

using namespace kv;
using namespace kv::bootrom;
using Reply = vboard::detail::Reply;

namespace {

// ---- bytes, written as they go on the wire ----

// "10 00 FA FF"; "00*12" is twelve zero bytes.
Bytes H(const char* text) {
    Bytes out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        unsigned value = 0, times = 1;
        if (std::sscanf(tok.c_str(), "%x*%u", &value, &times) < 1) throw std::invalid_argument(tok);
        out.insert(out.end(), times, static_cast<uint8_t>(value));
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// n bytes counting up from `first`, wrapping at 256: payload in which a misplaced
// piece shows.
Bytes ramp(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

Bytes part(const Bytes& b, size_t pos, size_t len) {
    return Bytes(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + len));
}

std::string hex(ByteView b) {
    std::string s;
    char h[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(h, sizeof h, i ? " %02x" : "%02x", b[i]);
        s += h;
    }
    return s;
}

std::string chunks(const std::vector<Bytes>& v) {
    std::string s;
    for (const Bytes& b : v) s += "[" + hex(b) + "]";
    return s;
}

// ---- one transfer and the device's answer ----

// A transfer as the client makes it. Control requests take the layer's own limit.
struct Sent {
    bool control = true;
    uint8_t type = 0, request = 0;
    uint16_t value = 0, index = 0, length = 0;
    uint8_t endpoint = 0;
    uint32_t asked = 0;  // reads
    Bytes data;          // writes
    unsigned limit_ms = usb::DEFAULT_CONTROL_TIMEOUT_MS;
    bool operator==(const Sent&) const = default;
};

std::string to_string(const Sent& s) {
    char head[96];
    if (s.control)
        std::snprintf(head, sizeof head, "CTRL %02x %02x %04x %04x len %u", s.type, s.request, s.value, s.index,
                      s.length);
    else
        std::snprintf(head, sizeof head, "BULK %02x %s %u", s.endpoint, s.endpoint & 0x80 ? "asks" : "sends",
                      unsigned(s.endpoint & 0x80 ? s.asked : s.data.size()));
    std::string out = head;
    if (!s.data.empty()) {
        out += " [";
        out += s.data.size() <= 48 ? hex(s.data)
                                   : hex(ByteView(s.data).first(16)) + " .. " + hex(ByteView(s.data).last(8));
        out += "]";
    }
    return out + " " + std::to_string(s.limit_ms) + " ms";
}

struct X {
    Sent sent;
    Reply answer;  // Done: a read's bytes (taken: a bulk write's bytes taken); Stall; Nak

    X gives(Bytes b) const {
        X x = *this;
        x.answer.data = std::move(b);
        return x;
    }
    X stalls() const {
        X x = *this;
        x.answer.kind = Reply::Kind::Stall;
        return x;
    }
    X silent() const {  // never answered: the transfer runs into its time limit
        X x = *this;
        x.answer.kind = Reply::Kind::Nak;
        return x;
    }
    X takes(size_t n) const {
        X x = *this;
        x.answer.taken = n;
        return x;
    }
};

X ctl_out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, Bytes data = {}) {
    X x;
    x.sent = {true, type, request, value, index, length, 0, 0, std::move(data)};
    x.answer.taken = length;
    return x;
}
X ctl_in(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    X x;
    x.sent = {true, type, request, value, index, length, 0, length, {}};
    return x;
}
X bulk_out(uint8_t endpoint, Bytes data, unsigned limit_ms) {
    X x;
    x.answer.taken = data.size();
    x.sent = {false, 0, 0, 0, 0, 0, endpoint, 0, std::move(data), limit_ms};
    return x;
}
X bulk_in(uint8_t endpoint, uint32_t asked, unsigned limit_ms) {
    X x;
    x.sent = {false, 0, 0, 0, 0, 0, endpoint, asked, {}, limit_ms};
    return x;
}

// The BL2 write acknowledgement: "OKAY" and twelve bytes that mean nothing.
const Bytes kAck = H("4F 4B 41 59 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC");
// The host's OKAY reply to a fetch: "OKAY" and twelve zero bytes.
const Bytes kOkay = H("4F 4B 41 59 00*12");

// ---- the rows ----

using Call = std::function<std::string(AmlogicSoC&)>;
const std::string ok = "ok";

struct Row {
    std::string name;
    Call call;
    std::vector<X> wire;    // every transfer, in order, each with its answer
    std::string result;     // what the call returned, or "ValueError: text", or "usb LIBUSB_ERROR_..."
    const char* says = "";  // a part of the error's message
};

std::string outcome(const Call& call, AmlogicSoC& soc, std::string& what) {
    try {
        return call(soc);
    } catch (const ValueError& e) {
        what = e.what();
        return std::string("ValueError: ") + e.what();
    } catch (const usb::Error& e) {
        what = e.what();
        return std::string("usb ") + e.name();
    }
}

void check(const Row& row) {
    SCOPED_TRACE(row.name);
    fuzz::SoftBoard board;
    size_t next = 0;
    board.answer_with([&](const vboard::Transfer&, ByteView out) {
        // Past the table: taken and answered empty, so that it shows in the comparison.
        if (next >= row.wire.size()) return Reply{Reply::Kind::Done, {}, out.size()};
        return row.wire[next++].answer;
    });
    AmlogicSoC soc(board.connect());
    std::string what;
    EXPECT_EQ(outcome(row.call, soc, what), row.result);
    EXPECT_NE(what.find(row.says), std::string::npos) << what;

    std::vector<Sent> got;
    const auto& wire = board.wire();
    for (size_t i = 0; i < wire.size(); ++i) {
        const vboard::WireEntry& e = wire[i];
        Sent s;
        s.control = e.kind == vboard::WireEntry::Kind::Control;
        s.type = e.bmRequestType;
        s.request = e.bRequest;
        s.value = e.wValue;
        s.index = e.wIndex;
        s.length = e.wLength;
        s.endpoint = e.endpoint;
        s.asked = e.asked;
        if (!(s.control ? (e.bmRequestType & 0x80) : (e.endpoint & 0x80))) s.data = e.data;
        s.limit_ms = board.time_limits()[i];
        got.push_back(std::move(s));
    }
    std::vector<Sent> want;
    for (const X& x : row.wire) want.push_back(x.sent);
    if (got == want) return;
    // The transfers from the first that differs, a few of each side (a diff of the
    // whole would not end for a row of 65537).
    size_t first = 0;
    while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
    auto lines = [first](const std::vector<Sent>& v) {
        std::string text;
        for (size_t i = first; i < v.size() && i < first + 6; ++i) text += "\n  " + to_string(v[i]);
        return text + (v.size() > first + 6 ? "\n  ..." : "");
    };
    ADD_FAILURE() << "transfer " << first << " of " << got.size() << " sent (" << want.size()
                  << " in the table) differs; sent:" << lines(got) << "\nthe table:" << lines(want);
}

void check(const std::vector<Row>& rows) {
    for (const Row& r : rows) check(r);
}

constexpr uint8_t OUT = 0x01;  // the in-process board's bulk endpoints
constexpr uint8_t IN = 0x82;

// ---- control requests ----

TEST(BootromBytes, ControlRequests) {
    const Bytes identity = H("02 04 01 03 00 01 5A A5");
    check({
        {"identify",
         [](AmlogicSoC& s) { return hex(s.identify()); },
         {ctl_in(0xC0, 0x20, 0x0000, 0x0000, 8).gives(identity)},
         "02 04 01 03 00 01 5a a5"},
        {"identify: a short answer is returned at its own length",
         [](AmlogicSoC& s) { return hex(s.identify()); },
         {ctl_in(0xC0, 0x20, 0x0000, 0x0000, 8).gives(H("00 09 01"))},
         "00 09 01"},
        {"identify: an empty answer",
         [](AmlogicSoC& s) { return "[" + hex(s.identify()) + "]"; },
         {ctl_in(0xC0, 0x20, 0x0000, 0x0000, 8).gives({})},
         "[]"},
        {"identify: an answer longer than asked ends at wLength",
         [](AmlogicSoC& s) { return hex(s.identify()); },
         {ctl_in(0xC0, 0x20, 0x0000, 0x0000, 8).gives(H("02 04 01 03 00 01 5A A5 EE EE"))},
         "02 04 01 03 00 01 5a a5"},
        {"identify: a stall means the boot ROM has gone",
         [](AmlogicSoC& s) { return hex(s.identify()); },
         {ctl_in(0xC0, 0x20, 0x0000, 0x0000, 8).stalls()},
         "usb LIBUSB_ERROR_PIPE",
         "no longer answers as its boot ROM"},
        {"identify: silence means the same",
         [](AmlogicSoC& s) { return hex(s.identify()); },
         {ctl_in(0xC0, 0x20, 0x0000, 0x0000, 8).silent()},
         "usb LIBUSB_ERROR_TIMEOUT",
         "no longer answers as its boot ROM"},

        {"run at 0xFFFA0000 keeps the power on by default",
         [](AmlogicSoC& s) {
             s.run(0xFFFA0000);
             return ok;
         },
         {ctl_out(0x40, 0x05, 0xFFFA, 0x0000, 4, H("10 00 FA FF"))},
         ok},
        {"run without keeping the power on",
         [](AmlogicSoC& s) {
             s.run(0xFFFA0000, false);
             return ok;
         },
         {ctl_out(0x40, 0x05, 0xFFFA, 0x0000, 4, H("00 00 FA FF"))},
         ok},
        {"run: the flag is in the data word only, not in wIndex",
         [](AmlogicSoC& s) {
             s.run(0x12345668);
             return ok;
         },
         {ctl_out(0x40, 0x05, 0x1234, 0x5668, 4, H("78 56 34 12"))},
         ok},
        {"run: an address with bit 4 set is sent as it is",
         [](AmlogicSoC& s) {
             s.run(0x12345678, false);
             return ok;
         },
         {ctl_out(0x40, 0x05, 0x1234, 0x5678, 4, H("78 56 34 12"))},
         ok},
        {"run: a stall reaches the caller, with nothing added",
         [](AmlogicSoC& s) {
             s.run(0xFFFA0000);
             return ok;
         },
         {ctl_out(0x40, 0x05, 0xFFFA, 0x0000, 4, H("10 00 FA FF")).stalls()},
         "usb LIBUSB_ERROR_PIPE",
         "control request 0x05"},

        {"tplCommand",
         [](AmlogicSoC& s) {
             s.tplCommand(0x0102, H("62 6F 6F 74"));
             return ok;
         },
         {ctl_out(0x40, 0x30, 0x0000, 0x0102, 4, H("62 6F 6F 74"))},
         ok},
        {"tplCommand without a command has no data stage",
         [](AmlogicSoC& s) {
             s.tplCommand(7, {});
             return ok;
         },
         {ctl_out(0x40, 0x30, 0x0000, 0x0007, 0)},
         ok},
        {"sendPassword",
         [](AmlogicSoC& s) {
             s.sendPassword(ramp(64, 0xC0));
             return ok;
         },
         {ctl_out(0x40, 0x35, 0x0000, 0x0000, 64, ramp(64, 0xC0))},
         ok},
        {"sendPassword of 63 bytes sends nothing",
         [](AmlogicSoC& s) {
             s.sendPassword(ramp(63));
             return ok;
         },
         {},
         "ValueError: Password size is 64bytes"},
        {"sendPassword of 65 bytes sends nothing",
         [](AmlogicSoC& s) {
             s.sendPassword(ramp(65));
             return ok;
         },
         {},
         "ValueError: Password size is 64bytes"},
        {"nop",
         [](AmlogicSoC& s) {
             s.nop();
             return ok;
         },
         {ctl_out(0x40, 0x36, 0x0000, 0x0000, 0)},
         ok},
        {"nop stalled",
         [](AmlogicSoC& s) {
             s.nop();
             return ok;
         },
         {ctl_out(0x40, 0x36, 0x0000, 0x0000, 0).stalls()},
         "usb LIBUSB_ERROR_PIPE"},
    });
}

// ---- small memory and register requests ----

TEST(BootromBytes, MemoryAndRegisterRequests) {
    const Bytes d130 = ramp(130, 0x40);
    check({
        {"writeSimpleMemory splits the address into wValue and wIndex",
         [](AmlogicSoC& s) {
             s.writeSimpleMemory(0x12345678, H("01 02 03"));
             return ok;
         },
         {ctl_out(0x40, 0x01, 0x1234, 0x5678, 3, H("01 02 03"))},
         ok},
        {"writeSimpleMemory of nothing is a request all the same",
         [](AmlogicSoC& s) {
             s.writeSimpleMemory(0x00000010, {});
             return ok;
         },
         {ctl_out(0x40, 0x01, 0x0000, 0x0010, 0)},
         ok},
        {"writeSimpleMemory of 65 bytes sends nothing",
         [](AmlogicSoC& s) {
             s.writeSimpleMemory(0, ramp(65));
             return ok;
         },
         {},
         "ValueError: Maximum size of 64bytes"},
        {"writeMemory cuts at 64 bytes, the addresses running on across wValue",
         [&](AmlogicSoC& s) {
             s.writeMemory(0xD900FFC0, d130);
             return ok;
         },
         {ctl_out(0x40, 0x01, 0xD900, 0xFFC0, 64, part(d130, 0, 64)),
          ctl_out(0x40, 0x01, 0xD901, 0x0000, 64, part(d130, 64, 64)),
          ctl_out(0x40, 0x01, 0xD901, 0x0040, 2, H("C0 C1"))},
         ok},
        {"writeMemory of nothing sends nothing",
         [](AmlogicSoC& s) {
             s.writeMemory(0x1000, {});
             return ok;
         },
         {},
         ok},
        {"writeMemory: a stalled chunk ends it",
         [&](AmlogicSoC& s) {
             s.writeMemory(0xD900FFC0, d130);
             return ok;
         },
         {ctl_out(0x40, 0x01, 0xD900, 0xFFC0, 64, part(d130, 0, 64)),
          ctl_out(0x40, 0x01, 0xD901, 0x0000, 64, part(d130, 64, 64)).stalls()},
         "usb LIBUSB_ERROR_PIPE"},

        {"readSimpleMemory",
         [](AmlogicSoC& s) { return hex(s.readSimpleMemory(0x12345678, 5)); },
         {ctl_in(0xC0, 0x02, 0x1234, 0x5678, 5).gives(H("11 22 33 44 55"))},
         "11 22 33 44 55"},
        {"readSimpleMemory: a short answer is returned as it came",
         [](AmlogicSoC& s) { return hex(s.readSimpleMemory(0x12345678, 5)); },
         {ctl_in(0xC0, 0x02, 0x1234, 0x5678, 5).gives(H("11 22"))},
         "11 22"},
        {"readSimpleMemory: an answer longer than asked ends at wLength",
         [](AmlogicSoC& s) { return hex(s.readSimpleMemory(0x12345678, 2)); },
         {ctl_in(0xC0, 0x02, 0x1234, 0x5678, 2).gives(H("11 22 33"))},
         "11 22"},
        {"readSimpleMemory of nothing sends nothing",
         [](AmlogicSoC& s) { return "[" + hex(s.readSimpleMemory(0x1000, 0)) + "]"; },
         {},
         "[]"},
        {"readSimpleMemory of 65 bytes sends nothing",
         [](AmlogicSoC& s) { return hex(s.readSimpleMemory(0, 65)); },
         {},
         "ValueError: Maximum size of 64bytes"},
        {"readMemory reads chunks of 64 and the rest",
         [](AmlogicSoC& s) { return chunks(s.readMemory(0x0001FFE0, 100)); },
         {ctl_in(0xC0, 0x02, 0x0001, 0xFFE0, 64).gives(ramp(64, 0x00)),
          ctl_in(0xC0, 0x02, 0x0002, 0x0020, 36).gives(ramp(36, 0x40))},
         chunks({ramp(64, 0x00), ramp(36, 0x40)})},
        {"readMemory of 128 bytes: no third request",
         [](AmlogicSoC& s) { return chunks(s.readMemory(0x2000, 128)); },
         {ctl_in(0xC0, 0x02, 0x0000, 0x2000, 64).gives(ramp(64, 0x00)),
          ctl_in(0xC0, 0x02, 0x0000, 0x2040, 64).gives(ramp(64, 0x40))},
         chunks({ramp(64, 0x00), ramp(64, 0x40)})},
        {"readMemory: a short chunk is kept as it came and the next follows",
         [](AmlogicSoC& s) { return chunks(s.readMemory(0x2000, 100)); },
         {ctl_in(0xC0, 0x02, 0x0000, 0x2000, 64).gives(H("AA BB")),
          ctl_in(0xC0, 0x02, 0x0000, 0x2040, 36).gives(ramp(36, 0x40))},
         chunks({H("AA BB"), ramp(36, 0x40)})},
        {"readMemory: a chunk unanswered ends it, the chunks before dropped",
         [](AmlogicSoC& s) { return chunks(s.readMemory(0x2000, 100)); },
         {ctl_in(0xC0, 0x02, 0x0000, 0x2000, 64).gives(ramp(64)), ctl_in(0xC0, 0x02, 0x0000, 0x2040, 36).silent()},
         "usb LIBUSB_ERROR_TIMEOUT"},

        {"readReg is little-endian",
         [](AmlogicSoC& s) {
             char v[16];
             std::snprintf(v, sizeof v, "0x%08x", s.readReg(0xC1108000));
             return std::string(v);
         },
         {ctl_in(0xC0, 0x02, 0xC110, 0x8000, 4).gives(H("78 56 34 12"))},
         "0x12345678"},
        {"readReg: a short answer is no smaller value",
         [](AmlogicSoC& s) { return std::to_string(s.readReg(0xC1108000)); },
         {ctl_in(0xC0, 0x02, 0xC110, 0x8000, 4).gives(H("78 56 34"))},
         "ValueError: short read at 0xc1108000: the board answered 3 of 4 bytes"},
        {"readReg stalled",
         [](AmlogicSoC& s) { return std::to_string(s.readReg(0xC1108000)); },
         {ctl_in(0xC0, 0x02, 0xC110, 0x8000, 4).stalls()},
         "usb LIBUSB_ERROR_PIPE"},
    });
}

// The modify-memory request: the opcode in wValue, then address1, data, mask and
// address2 as little-endian words. The values are all different, so that a swap of
// two fields or of the bytes of one shows.
TEST(BootromBytes, ModifyMemoryAndItsNamedForms) {
    auto row = [](std::string name, std::function<void(AmlogicSoC&)> f, uint16_t opcode, const char* block) {
        return Row{std::move(name),
                   [f](AmlogicSoC& s) {
                       f(s);
                       return ok;
                   },
                   {ctl_out(0x40, 0x04, opcode, 0x0000, 16, H(block))},
                   ok};
    };
    check({
        row(
            "modifyMemory",
            [](AmlogicSoC& s) { s.modifyMemory(0x0102, 0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00); }, 0x0102,
            "44 33 22 11  88 77 66 55  CC BB AA 99  00 FF EE DD"),
        row(
            "writeReg", [](AmlogicSoC& s) { s.writeReg(0xC1108000, 0x00120034); }, 0,
            "00 80 10 C1  34 00 12 00  00*4  00*4"),
        row(
            "maskRegAND", [](AmlogicSoC& s) { s.maskRegAND(0xC1108000, 0x00FF00F0); }, 1,
            "00 80 10 C1  00*4  F0 00 FF 00  00*4"),
        row(
            "maskRegOR", [](AmlogicSoC& s) { s.maskRegOR(0xC1108000, 0x00FF00F0); }, 2,
            "00 80 10 C1  00*4  F0 00 FF 00  00*4"),
        row(
            "maskRegNAND", [](AmlogicSoC& s) { s.maskRegNAND(0xC1108000, 0x00FF00F0); }, 3,
            "00 80 10 C1  00*4  F0 00 FF 00  00*4"),
        row(
            "writeRegBits takes mask before value, sends value before mask",
            [](AmlogicSoC& s) { s.writeRegBits(0x1000, 0xFF, 0x12); }, 4,
            "00 10 00 00  12 00 00 00  FF 00 00 00  00*4"),
        row(
            "copyReg puts the destination first", [](AmlogicSoC& s) { s.copyReg(0x1000, 0x2000); }, 5,
            "00 20 00 00  00*4  00*4  00 10 00 00"),
        row(
            "copyRegMaskAND", [](AmlogicSoC& s) { s.copyRegMaskAND(0x1000, 0x2000, 0xFF); }, 6,
            "00 20 00 00  00*4  FF 00 00 00  00 10 00 00"),
        row(
            "memcpy puts the source first", [](AmlogicSoC& s) { s.memcpy(0x2000, 0x1000, 8); }, 7,
            "00 10 00 00  08 00 00 00  00*4  00 20 00 00"),
    });
}

// ---- large memory transfers ----

TEST(BootromBytes, LargeWrites) {
    const Bytes d8k = ramp(8192, 0x10);
    const Bytes d128 = ramp(128, 0x20);
    const Bytes d100 = ramp(100, 0x30);
    auto write = [](uint64_t address, const Bytes& data, size_t block, bool fill = false) {
        return [=](AmlogicSoC& s) {
            s.writeLargeMemory(address, data, block, fill);
            return ok;
        };
    };
    check({
        {"the upload's write: 4096-byte blocks at 0xFFFA0000",
         write(0xFFFA0000, d8k, 4096),
         {ctl_out(0x40, 0x11, 0x1000, 0x0002, 16, H("00 00 FA FF  00 20 00 00  00*4  00*4")),
          bulk_out(OUT, part(d8k, 0, 4096), 1000), bulk_out(OUT, part(d8k, 4096, 4096), 1000)},
         ok},
        {"the default block length is 64",
         [&](AmlogicSoC& s) {
             s.writeLargeMemory(0x12345678, d128);
             return ok;
         },
         {ctl_out(0x40, 0x11, 0x0040, 0x0002, 16, H("78 56 34 12  80 00 00 00  00*4  00*4")),
          bulk_out(OUT, part(d128, 0, 64), 1000), bulk_out(OUT, part(d128, 64, 64), 1000)},
         ok},
        {"no whole number of blocks: nothing sent",
         write(0x5000, d100, 64),
         {},
         "ValueError: Large Data must be a multiple of block length"},
        {"filled up: the zero-filled length announced, the last block filled with zeros",
         write(0x5000, d100, 64, true),
         {ctl_out(0x40, 0x11, 0x0040, 0x0002, 16, H("00 50 00 00  80 00 00 00  00*4  00*4")),
          bulk_out(OUT, part(d100, 0, 64), 1000), bulk_out(OUT, cat({part(d100, 64, 36), H("00*28")}), 1000)},
         ok},
        {"nothing to write sends nothing", write(0x5000, {}, 64), {}, ok},
        {"a block length of 0 sends nothing",
         write(0x5000, d128, 0),
         {},
         "ValueError: Block length 0 is outside 1 to 65535"},
        {"a block length beyond wValue sends nothing",
         write(0x5000, d128, 65536),
         {},
         "ValueError: Block length 65536 is outside 1 to 65535"},
        {"an address beyond 32 bits sends nothing",
         write(0x100000000ull, d128, 64),
         {},
         "ValueError: Address 0x100000000 does not fit in 32 bits"},
        {"the request stalled: no block follows",
         write(0x5000, d128, 64),
         {ctl_out(0x40, 0x11, 0x0040, 0x0002, 16, H("00 50 00 00  80 00 00 00  00*4  00*4")).stalls()},
         "usb LIBUSB_ERROR_PIPE"},
        {"a block taken in part fails, and no block follows",
         write(0x5000, d128, 64),
         {ctl_out(0x40, 0x11, 0x0040, 0x0002, 16, H("00 50 00 00  80 00 00 00  00*4  00*4")),
          bulk_out(OUT, part(d128, 0, 64), 1000).takes(10)},
         "usb LIBUSB_ERROR_IO",
         "10 of 64 bytes taken"},
        {"a block never taken runs into the write limit",
         write(0x5000, d128, 64),
         {ctl_out(0x40, 0x11, 0x0040, 0x0002, 16, H("00 50 00 00  80 00 00 00  00*4  00*4")),
          bulk_out(OUT, part(d128, 0, 64), 1000).silent()},
         "usb LIBUSB_ERROR_TIMEOUT"},
    });
}

TEST(BootromBytes, LargeReads) {
    auto read = [](uint64_t address, uint64_t length, size_t block, bool fill = false) {
        return [=](AmlogicSoC& s) {
            std::string out;
            for (const auto& transfer : s.readLargeMemory(address, length, block, fill))
                out += "{" + chunks(transfer) + "}";
            return out;
        };
    };
    const X request = ctl_out(0x40, 0x12, 0x0040, 0x0002, 16, H("00 80 00 00  80 00 00 00  00*4  00*4"));
    check({
        {"one transfer of two blocks, each asked for whole, 100 ms each",
         read(0x8000, 128, 64),
         {request, bulk_in(IN, 64, 100).gives(ramp(64, 0x00)), bulk_in(IN, 64, 100).gives(ramp(64, 0x40))},
         "{" + chunks({ramp(64, 0x00), ramp(64, 0x40)}) + "}"},
        {"the address in wValue and wIndex of nothing: it is in the parameter block",
         read(0x12345678, 64, 64),
         {ctl_out(0x40, 0x12, 0x0040, 0x0001, 16, H("78 56 34 12  40 00 00 00  00*4  00*4")),
          bulk_in(IN, 64, 100).gives(ramp(64))},
         "{" + chunks({ramp(64)}) + "}"},
        {"a short block is taken as it came",
         read(0x8000, 128, 64),
         {request, bulk_in(IN, 64, 100).gives(H("01 02 03")), bulk_in(IN, 64, 100).gives(ramp(64, 0x40))},
         "{" + chunks({H("01 02 03"), ramp(64, 0x40)}) + "}"},
        {"a block larger than asked is the device's overflow",
         read(0x8000, 128, 64),
         {request, bulk_in(IN, 64, 100).gives(ramp(100))},
         "usb LIBUSB_ERROR_OVERFLOW"},
        {"a block never sent runs into the read limit, and ends the read",
         read(0x8000, 128, 64),
         {request, bulk_in(IN, 64, 100).gives(ramp(64)), bulk_in(IN, 64, 100).silent()},
         "usb LIBUSB_ERROR_TIMEOUT"},
        {"a block stalled", read(0x8000, 128, 64), {request, bulk_in(IN, 64, 100).stalls()}, "usb LIBUSB_ERROR_PIPE"},
        {"filled up: the length asked for is whole blocks",
         read(0x8000, 100, 64, true),
         {request, bulk_in(IN, 64, 100).gives(ramp(64)), bulk_in(IN, 64, 100).gives(ramp(64, 0x40))},
         "{" + chunks({ramp(64), ramp(64, 0x40)}) + "}"},
        {"no whole number of blocks: nothing sent",
         read(0x8000, 100, 64),
         {},
         "ValueError: Large Data must be a multiple of block length"},
        {"nothing to read sends nothing", read(0x8000, 0, 64), {}, ""},
        {"a block length of 0 sends nothing",
         read(0x8000, 128, 0),
         {},
         "ValueError: Block length 0 is outside 1 to 65535"},
        {"a block length beyond wValue sends nothing",
         read(0x8000, 65536, 65536),
         {},
         "ValueError: Block length 65536 is outside 1 to 65535"},
        {"an address beyond 32 bits sends nothing",
         read(0x100000000ull, 128, 64),
         {},
         "ValueError: Address 0x100000000 does not fit in 32 bits"},
    });
}

// 65536 blocks: two large transfers, the second of one block at the address plus
// 65535 blocks.
TEST(BootromBytes, LargeTransfersSplitAt65535Blocks) {
    const Bytes data = ramp(65536 * 2, 0x5A);
    Row write{"write",
              [&](AmlogicSoC& s) {
                  s.writeLargeMemory(0x10000000, data, 2);
                  return ok;
              },
              {},
              ok};
    write.wire.push_back(ctl_out(0x40, 0x11, 0x0002, 0xFFFF, 16, H("00 00 00 10  FE FF 01 00  00*4  00*4")));
    for (size_t i = 0; i < 65535; ++i) write.wire.push_back(bulk_out(OUT, part(data, 2 * i, 2), 1000));
    write.wire.push_back(ctl_out(0x40, 0x11, 0x0002, 0x0001, 16, H("FE FF 01 10  02 00 00 00  00*4  00*4")));
    write.wire.push_back(bulk_out(OUT, part(data, 2 * 65535, 2), 1000));

    Row read{"read",
             [](AmlogicSoC& s) {
                 std::string out;
                 for (const auto& transfer : s.readLargeMemory(0x10000000, 65536 * 2, 2))
                     out += "{" + std::to_string(transfer.size()) + " blocks, the last " + hex(transfer.back()) + "}";
                 return out;
             },
             {},
             "{65535 blocks, the last 00 00}{1 blocks, the last c3 3c}"};
    read.wire.push_back(ctl_out(0x40, 0x12, 0x0002, 0xFFFF, 16, H("00 00 00 10  FE FF 01 00  00*4  00*4")));
    for (size_t i = 0; i < 65535; ++i) read.wire.push_back(bulk_in(IN, 2, 100).gives(H("00 00")));
    read.wire.push_back(ctl_out(0x40, 0x12, 0x0002, 0x0001, 16, H("FE FF 01 10  02 00 00 00  00*4  00*4")));
    read.wire.push_back(bulk_in(IN, 2, 100).gives(H("C3 3C")));

    check({write, read});
}

// ---- BL2 data service ----

TEST(BootromBytes, Bl2Fetch) {
    auto fetch = [](AmlogicSoC& s) {
        const auto [length, offset] = s.getBootAMLC();
        char v[48];
        std::snprintf(v, sizeof v, "length %u offset 0x%x", length, offset);
        return std::string(v);
    };
    // "AMLC", four bytes not looked at, length 4096, offset 0x10000, then what is not
    // looked at either.
    const Bytes request = cat({H("41 4D 4C 43  DE AD BE EF  00 10 00 00  00 00 01 00"), ramp(496, 0x77)});
    const X get = ctl_out(0x40, 0x50, 0x0200, 0x0000, 0);
    const X read = bulk_in(IN, 512, 100);
    check({
        {"fetch: read 512 bytes within 100 ms, reply OKAY",
         fetch,
         {get, read.gives(request), bulk_out(OUT, kOkay, 1000)},
         "length 4096 offset 0x10000"},
        {"fetch: sixteen bytes are a whole request",
         fetch,
         {get, read.gives(part(request, 0, 16)), bulk_out(OUT, kOkay, 1000)},
         "length 4096 offset 0x10000"},
        {"fetch: the bytes past what was asked for are not read",
         fetch,
         {get, read.gives(cat({request, H("FF*88")})), bulk_out(OUT, kOkay, 1000)},
         "length 4096 offset 0x10000"},
        {"fetch: fewer than sixteen bytes, no OKAY",
         fetch,
         {get, read.gives(part(request, 0, 15))},
         "ValueError: AMLC Request too short (15 bytes): AMLC\\xde\\xad\\xbe\\xef\\x00\\x10\\x00\\x00\\x00\\x00\\x01"},
        {"fetch: another tag, no OKAY",
         fetch,
         {get, read.gives(H("41 4D 4C 53  00*4  00 10 00 00  00 00 01 00"))},
         "ValueError: Invalid AMLC Request AMLS\\x00\\x00\\x00\\x00\\x00\\x10\\x00\\x00\\x00\\x00\\x01\\x00"},
        {"fetch: the tag in lower case is another tag",
         fetch,
         {get, read.gives(H("61 6D 6C 63  00*4  00 10 00 00  00 00 01 00"))},
         "ValueError: Invalid AMLC Request amlc\\x00\\x00\\x00\\x00\\x00\\x10\\x00\\x00\\x00\\x00\\x01\\x00"},
        {"fetch: no request within 100 ms, no OKAY", fetch, {get, read.silent()}, "usb LIBUSB_ERROR_TIMEOUT"},
        {"fetch: the request stalled, nothing read", fetch, {get.stalls()}, "usb LIBUSB_ERROR_PIPE"},
        {"fetch: the OKAY reply taken in part",
         fetch,
         {get, read.gives(request), bulk_out(OUT, kOkay, 1000).takes(4)},
         "usb LIBUSB_ERROR_IO"},
    });
}

TEST(BootromBytes, Bl2Data) {
    auto serve = [](unsigned seq, uint64_t offset, Bytes data) {
        return [=](AmlogicSoC& s) {
            s.writeAMLCData(seq, offset, data);
            return ok;
        };
    };
    const Bytes d10 = H("01 00 00 00  02 00 00 00  03 01");  // checksum 0x00000106
    const Bytes d100 = ramp(100);                            // checksum 0xFFE6CDB0
    const Bytes d65537 = ramp(65537, 0x01);                  // checksum 0x601FC001
    const X ack = bulk_in(IN, 16, 1000).gives(kAck);
    check({
        {"10 bytes: one transfer, then the bare AMLS header",
         serve(1, 0x20000, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000), ack, ctl_out(0x40, 0x60, 0x0100, 0x000F, 0),
          bulk_out(OUT, H("41 4D 4C 53  01 00 00 00  06 01 00 00  00 00 00 00"), 1000), ack},
         ok},
        {"100 bytes: the AMLS block holds bytes 16 to 99",
         serve(0x5A, 0x20000, d100),
         {ctl_out(0x40, 0x60, 0x0000, 0x0063, 0), bulk_out(OUT, d100, 1000), ack,
          ctl_out(0x40, 0x60, 0x0100, 0x0063, 0),
          bulk_out(OUT, cat({H("41 4D 4C 53  5A 00 00 00  B0 CD E6 FF  00 00 00 00"), part(d100, 16, 84)}), 1000), ack},
         ok},
        {"65537 bytes: two transfers, four pieces and one; a 512-byte AMLS block",
         serve(0xFF, 128 * 512 + 256, d65537),
         {ctl_out(0x40, 0x60, 0x0000, 0xFFFF, 0), bulk_out(OUT, part(d65537, 0, 16384), 1000),
          bulk_out(OUT, part(d65537, 16384, 16384), 1000), bulk_out(OUT, part(d65537, 32768, 16384), 1000),
          bulk_out(OUT, part(d65537, 49152, 16384), 1000), ack, ctl_out(0x40, 0x60, 0x0080, 0x0000, 0),
          bulk_out(OUT, H("01"), 1000), ack, ctl_out(0x40, 0x60, 0x0080, 0x01FF, 0),
          bulk_out(OUT, cat({H("41 4D 4C 53  FF 00 00 00  01 C0 1F 60  00 00 00 00"), part(d65537, 16, 496)}), 1000),
          ack},
         ok},
        {"no data: the header alone, checksum 0",
         serve(0, 300000, {}),
         {ctl_out(0x40, 0x60, 0x0249, 0x000F, 0), bulk_out(OUT, H("41 4D 4C 53  00*4  00*4  00*4"), 1000), ack},
         ok},
        {"the last offset wValue carries",
         serve(2, 65535ull * 512 + 511, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000), ack, ctl_out(0x40, 0x60, 0xFFFF, 0x000F, 0),
          bulk_out(OUT, H("41 4D 4C 53  02 00 00 00  06 01 00 00  00*4"), 1000), ack},
         ok},
        {"an offset beyond wValue: the data goes, the AMLS block does not",
         serve(0, 65536ull * 512, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000), ack},
         "ValueError: AMLC offset 33554432 is beyond what the request carries (32 MiB)"},
        {"seq 256 does not fit its byte: the data goes, the AMLS block does not",
         serve(256, 0, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000), ack},
         "ValueError: AMLS sequence number 256 does not fit in one byte"},
        {"an acknowledgement of three bytes",
         serve(1, 0, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000), bulk_in(IN, 16, 1000).gives(H("4F 4B 41"))},
         "ValueError: Invalid AMLC Data Write Ack OKA"},
        {"an acknowledgement in lower case",
         serve(1, 0, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000),
          bulk_in(IN, 16, 1000).gives(H("6F 6B 61 79 00*12"))},
         "ValueError: Invalid AMLC Data Write Ack okay\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"},
        {"an empty acknowledgement",
         serve(1, 0, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000), bulk_in(IN, 16, 1000).gives({})},
         "ValueError: Invalid AMLC Data Write Ack (no bytes)"},
        {"an acknowledgement larger than asked is the device's overflow",
         serve(1, 0, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000),
          bulk_in(IN, 16, 1000).gives(cat({kAck, H("00*4")}))},
         "usb LIBUSB_ERROR_OVERFLOW"},
        {"the AMLS block's acknowledgement is checked too",
         serve(1, 0, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000), ack, ctl_out(0x40, 0x60, 0x0000, 0x000F, 0),
          bulk_out(OUT, H("41 4D 4C 53  01 00 00 00  06 01 00 00  00*4"), 1000),
          bulk_in(IN, 16, 1000).gives(H("46 41 49 4C"))},
         "ValueError: Invalid AMLC Data Write Ack FAIL"},
        {"an acknowledgement never sent runs into the 1000 ms limit",
         serve(1, 0, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000), bulk_in(IN, 16, 1000).silent()},
         "usb LIBUSB_ERROR_TIMEOUT"},
        {"a stalled piece: no more pieces, no acknowledgement read",
         serve(1, 0, d65537),
         {ctl_out(0x40, 0x60, 0x0000, 0xFFFF, 0), bulk_out(OUT, part(d65537, 0, 16384), 1000),
          bulk_out(OUT, part(d65537, 16384, 16384), 1000).stalls()},
         "usb LIBUSB_ERROR_PIPE"},
        {"a piece taken in part",
         serve(1, 0, d10),
         {ctl_out(0x40, 0x60, 0x0000, 0x0009, 0), bulk_out(OUT, d10, 1000).takes(9)},
         "usb LIBUSB_ERROR_IO",
         "9 of 10 bytes taken"},
    });
}

}  // namespace

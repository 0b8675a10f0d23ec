// A hostile board. The input decides the image, the identity reply, and what BL2
// answers to the upload: its requests (lengths and offsets at every edge, wrapping
// and past the image, repeated, torn, mistagged, too long), its acknowledgements,
// stalls, silence and the board pulled out. aml_flash must end, with "[BL2 END]" as
// its last line or with an error of a known kind; and the traffic it sent must be
// exactly what the requests it accepted call for, and nothing after a failure.
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "upload/upload.h"
#include "bootrom/amlogic_soc.h"
#include "bootrom/usb.h"
#include "fuzz/input.h"
#include "fuzz/quiet.h"
#include "tests/support/soft_board.h"
#include "tests/support/board_model.h"
#include "tests/support/virtual_board.h"
#include "tests/support/upload_lines.h"

namespace {

using kv::Bytes;
using kv::fuzz::die;
using kv::vboard::WireEntry;
namespace vb = kv::vboard;
namespace m = kv::vboard::match;

constexpr uint8_t IDENTIFY = 0x20, GET_AMLC = 0x50, WRITE_AMLC = 0x60;
constexpr size_t PIECE = 16384, TRANSFER = 65536, BLOCK = 512;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A length or an offset: mostly the edges that break arithmetic.
uint32_t edge_value(kv::fuzz::Input& in, uint32_t image_size) {
    switch (in.below(16)) {
        case 0: return 0;
        case 1: return 1 + in.below(32);
        case 2: return image_size;
        case 3: return image_size - 1;  // wraps for an empty image
        case 4: return image_size + 1 + in.below(1024);
        case 5: return 0xFFFFFFFFu - in.below(70000);  // offset + length wraps 32 bits
        case 6: return 0x80000000u;
        case 7: return 32u * 1024 * 1024 - 1 + in.below(3);  // where the AMLS wValue ends
        case 8: return uint32_t(TRANSFER) - 1 + in.below(3);
        case 9: return uint32_t(PIECE) - 1 + in.below(3);
        case 10: return uint32_t(BLOCK) - 1 + in.below(3);
        case 11: return 15 + in.below(3);
        case 12: return in.u32();
        default: return image_size ? in.below(image_size) : 0;
    }
}

Bytes amlc(uint32_t length, uint32_t offset, size_t size, kv::fuzz::Input& in) {
    Bytes r(size, 0);
    for (size_t i = 4; i < size; ++i) r[i] = uint8_t(i * 13);  // the parts not looked at
    memcpy(r.data(), "AMLC", 4);
    if (size >= 16) {
        put_le32(&r[8], length);
        put_le32(&r[12], offset);
    }
    if (in.below(4) == 0) r[4 + in.below(4)] = in.u8();  // the 4 bytes nobody reads
    return r;
}

// The board of one input: the in-process one, or a device of the virtual board's
// testbed.
struct Device {
    std::function<void(vb::Fault)> add;
    void inject(vb::Fault f) const { add(std::move(f)); }
};

// Faults for the BL2 stage, all armed before the upload starts: each counts the
// transfers it matches.
void arm(const Device& board, kv::fuzz::Input& in, uint32_t image_size) {
    if (in.below(8) == 7) board.inject(vb::short_reply(m::control(IDENTIFY), in.below(9)));

    const unsigned fetches = in.below(13);
    uint32_t last_length = 0, last_offset = 0;
    for (unsigned i = 1; i <= fetches; ++i) {
        vb::Match when = m::nth(m::bulk_in_after(GET_AMLC), i);
        switch (in.below(12)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {
                last_length = edge_value(in, image_size);
                last_offset = edge_value(in, image_size);
                const size_t size = in.flag() ? BLOCK : 16 + in.below(BLOCK - 15);
                board.inject(vb::replace(std::move(when), amlc(last_length, last_offset, size, in)));
                break;
            }
            case 5:
            case 6:  // the request before, again: the end of the service
                board.inject(vb::replace(std::move(when), amlc(last_length, last_offset, BLOCK, in)));
                break;
            case 7:  // anything, up to more than was asked for
                board.inject(vb::replace(std::move(when), in.bytes(in.below(600))));
                break;
            case 8: {  // one letter of the tag wrong
                Bytes r = amlc(edge_value(in, image_size), edge_value(in, image_size), BLOCK, in);
                r[in.below(4)] ^= uint8_t(1 + in.below(255));
                board.inject(vb::replace(std::move(when), std::move(r)));
                break;
            }
            case 9: board.inject(vb::stall(std::move(when))); break;
            case 10: board.inject(vb::unplug_on(std::move(when))); break;
            default: board.inject(vb::no_answer(std::move(when))); break;  // 100 ms
        }
    }

    const unsigned acks = in.below(25);
    for (unsigned j = 1; j <= acks; ++j) {
        vb::Match when = m::nth(m::bulk_in_after(WRITE_AMLC), j);
        switch (in.below(10)) {
            case 4: board.inject(vb::replace(std::move(when), in.bytes(in.below(20)))); break;
            case 5: {
                Bytes r = {'O', 'K', 'A', 'Y'};
                const Bytes tail = in.bytes(in.below(13));
                r.insert(r.end(), tail.begin(), tail.end());
                board.inject(vb::replace(std::move(when), std::move(r)));
                break;
            }
            case 6: board.inject(vb::short_reply(std::move(when), in.below(5))); break;
            case 7: board.inject(vb::stall(std::move(when))); break;
            case 8: board.inject(vb::unplug_on(std::move(when))); break;
            default: break;  // BL2's own "OKAY"
        }
    }

    // Now and then a write that fails: the OKAY reply, a piece, an AMLS block.
    if (in.below(6) == 5) {
        vb::Match when = m::nth(m::bulk_out_after(in.flag() ? GET_AMLC : WRITE_AMLC), 1 + in.below(8));
        board.inject(in.flag() ? vb::stall(std::move(when)) : vb::unplug_on(std::move(when)));
    }
}

std::vector<WireEntry> transfers(const std::vector<WireEntry>& log) {
    std::vector<WireEntry> out;
    for (const WireEntry& e : log)
        if (e.kind == WireEntry::Kind::Control || e.kind == WireEntry::Kind::Bulk) out.push_back(e);
    return out;
}

bool starts_with(const Bytes& b, const char* tag) { return b.size() >= 4 && memcmp(b.data(), tag, 4) == 0; }

// Walks the traffic from the first fetch on and checks it against what a correct
// host sends for the requests BL2 made.
class Oracle {
public:
    Oracle(std::vector<WireEntry> log, const Bytes& image, bool returned)
        : t_(std::move(log)), image_(image), returned_(returned) {}

    void check() {
        for (size_t k = 0; k + 1 < t_.size(); ++k)
            if (t_[k].status != WireEntry::Status::Ok)
                fail("transfer %zu failed (%s) and the host went on", k + 1, vb::to_string(t_[k]).c_str());
        rom_stage();
        while (i_ < t_.size()) serve_one();
        if (!stopped_early_ && !ended_) fail("the traffic ends in the middle of a request");
    }

private:
    [[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char msg[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        die("%s (aml_flash %s)\n%s", msg, returned_ ? "returned" : "failed", vb::to_string(t_).c_str());
    }

    // The host may stop only by failing: at the end of the log, or on a failed transfer.
    bool stops_here() {
        if (i_ < t_.size()) return false;
        if (returned_) fail("aml_flash returned in the middle of the service");
        stopped_early_ = true;
        return true;
    }
    bool last_and_failed(const WireEntry& e) {
        if (e.status == WireEntry::Status::Ok) return false;
        if (returned_) fail("aml_flash returned after a failed transfer");
        stopped_early_ = true;
        return true;
    }
    // A reply the host must refuse: nothing may follow it.
    void refused(const char* what) {
        if (i_ != t_.size()) fail("the host went on after %s", what);
        if (returned_) fail("aml_flash returned after %s", what);
        stopped_early_ = true;
    }
    const WireEntry& expect_control(uint8_t request) {
        const WireEntry& e = t_[i_++];
        if (e.kind != WireEntry::Kind::Control || e.bRequest != request || e.bmRequestType != 0x40)
            fail("transfer %zu: expected control request 0x%02x, got %s", i_, request, vb::to_string(e).c_str());
        return e;
    }
    const WireEntry& expect_bulk(bool in) {
        const WireEntry& e = t_[i_++];
        if (e.kind != WireEntry::Kind::Bulk || e.in() != in)
            fail("transfer %zu: expected a bulk %s, got %s", i_, in ? "IN" : "OUT", vb::to_string(e).c_str());
        return e;
    }

    void rom_stage() {
        // The size alone tells: refused before the board is asked anything.
        if (image_.size() < 65536 && image_.size() % 4096 != 0) {
            refused("an image the load cannot take");
            return;
        }
        if (t_.empty()) fail("nothing was sent, not even the identify");
        const WireEntry& id = t_[0];
        if (id.status != WireEntry::Status::Ok || id.data.size() < 6) {
            i_ = 1;
            refused("a failed or short identify");
            return;
        }
        while (i_ < t_.size() && !(t_[i_].kind == WireEntry::Kind::Control && t_[i_].bRequest == GET_AMLC)) ++i_;
    }

    void serve_one() {
        expect_control(GET_AMLC);
        if (stops_here()) return;
        const WireEntry& r = expect_bulk(true);
        if (last_and_failed(r)) return;
        if (r.data.size() < 16 || !starts_with(r.data, "AMLC")) return refused("a bad AMLC request");
        const uint32_t length = le32(&r.data[8]), offset = le32(&r.data[12]);
        if (stops_here()) return;
        const WireEntry& okay = expect_bulk(false);
        if (okay.data != Bytes{'O', 'K', 'A', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
            fail("the reply to a request is %s", vb::to_string(okay).c_str());
        if (last_and_failed(okay)) return;
        if (prev_ && prev_->first == length && prev_->second == offset) {
            if (i_ != t_.size()) fail("the host sent more after the repeated request");
            if (!returned_) fail("aml_flash failed after the repeated request was acknowledged");
            ended_ = true;
            return;
        }
        prev_ = {length, offset};
        // The image's bytes from the offset on, cut at its end; in 64 bits, so that
        // nothing wraps.
        const uint64_t size = image_.size();
        const uint64_t from = std::min<uint64_t>(offset, size);
        const uint64_t to = std::min<uint64_t>(uint64_t(offset) + length, size);
        const Bytes slice(image_.begin() + ptrdiff_t(from), image_.begin() + ptrdiff_t(to));

        for (size_t pos = 0; pos < slice.size();) {
            if (stops_here()) return;
            const size_t n = std::min(TRANSFER, slice.size() - pos);
            const WireEntry& c = expect_control(WRITE_AMLC);
            if (c.wValue != pos / BLOCK || size_t(c.wIndex) + 1 != n)
                fail("data transfer at %zu of %zu: %s", pos, slice.size(), vb::to_string(c).c_str());
            if (!send(Bytes(slice.begin() + ptrdiff_t(pos), slice.begin() + ptrdiff_t(pos + n)), PIECE)) return;
            pos += n;
        }
        if (seq_ > 255 || offset / BLOCK > 0xFFFF) {
            if (stops_here()) return;
            fail("the AMLS block went out for seq %u, offset %u, which its fields cannot carry", seq_, offset);
        }
        if (stops_here()) return;
        const Bytes block = vb::detail::amls_block(slice, uint8_t(seq_));
        const WireEntry& c = expect_control(WRITE_AMLC);
        if (c.wValue != offset / BLOCK || size_t(c.wIndex) + 1 != block.size())
            fail("AMLS block of request %u: %s", seq_, vb::to_string(c).c_str());
        if (!send(block, BLOCK)) return;
        ++seq_;
    }

    // One transfer's bulk OUT pieces, then its acknowledgement. False: the host
    // stopped here, rightly.
    bool send(const Bytes& data, size_t most) {
        size_t got = 0;
        while (got < data.size()) {
            if (stops_here()) return false;
            const WireEntry& p = expect_bulk(false);
            if (p.data.size() > most || p.data.empty()) fail("a piece of %zu bytes", p.data.size());
            if (got + p.data.size() > data.size() || memcmp(p.data.data(), data.data() + got, p.data.size()) != 0)
                fail("transfer %zu: bytes %zu.. are not the image's", i_, got);
            if (last_and_failed(p)) return false;
            got += p.data.size();
        }
        if (stops_here()) return false;
        const WireEntry& ack = expect_bulk(true);
        if (last_and_failed(ack)) return false;
        if (!starts_with(ack.data, "OKAY")) {
            refused("a bad write acknowledgement");
            return false;
        }
        return true;
    }

    std::vector<WireEntry> t_;
    const Bytes& image_;
    bool returned_;
    size_t i_ = 0;
    unsigned seq_ = 0;
    std::optional<std::pair<uint32_t, uint32_t>> prev_;
    bool stopped_early_ = false;
    bool ended_ = false;
};

// The testbed outlives many inputs, each of which plugs in a board of its own and
// pulls it out at the end. A testbed per input would be simpler, but umockdev
// keeps a few file descriptors of every testbed and device it has made (about 70
// per 200 boards, measured), and a long run would use up the process's limit.
vb::VirtualBoard& testbed() {
    static std::unique_ptr<vb::VirtualBoard> board;
    static int boards = 0;
    if (!board || ++boards > 200) {  // device numbers stay below 255
        board.reset();
        board = std::make_unique<vb::VirtualBoard>();
        boards = 1;
    }
    return *board;
}

const QString& image_path() {
    static QTemporaryDir dir;
    static const QString path = dir.path() + "/boot.bin";
    return path;
}

// The image's bytes: a pattern that tells a misplaced byte. Not traced for the
// fuzzer's coverage: tracing this loop's compares was a quarter of its time.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
void fill_image(Bytes& image, uint32_t size, uint8_t seed) {
    image.resize(size);
    for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 131 + (i >> 8) + seed);
}

// What one upload did: its lines, how it ended, and the traffic.
struct Outcome {
    QStringList lines;
    bool returned = false;
    std::string error;
    int usb_code = 0;  // the USB layer's code when it failed with one
    std::vector<WireEntry> wire;
};

enum class Board { InProcess, Virtual };

Outcome run(const uint8_t* data, size_t size, Board which, Bytes& image) {
    kv::fuzz::Input in(data, size);
    uint32_t image_size;
    switch (in.below(4)) {
        case 0: image_size = 0; break;
        case 1: image_size = 4096 * (1 + in.below(16)); break;
        case 2: image_size = 65536 + in.below(70001); break;
        default: image_size = in.below(70001); break;  // mostly not a whole number of blocks
    }
    fill_image(image, image_size, in.u8());
    {
        QFile f(image_path());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size())) != qint64(image.size()))
            die("cannot write the image %s", image_path().toLocal8Bit().constData());
    }

    Outcome o;
    kv::fuzz::Quiet quiet;
    kv::upload::UploadOptions options;
    options.pause = std::chrono::milliseconds(0);
    // BL2's own request, once the input's answers are used up: asked twice, it ends
    // the service.
    const std::vector<vb::Bl2Request> own = {{16, 0}};
    kv::fuzz::SoftBoard soft;
    vb::VirtualBoard* board = nullptr;
    int id = -1;
    if (which == Board::InProcess) {
        soft.set_bl2(image, own);
        arm({[&](vb::Fault f) { soft.inject(std::move(f)); }}, in, image_size);
        options.connect = [&] { return soft.connect(); };
    } else {
        board = &testbed();
        id = board->add();
        board->set_bl2(image, own, id);
        arm({[&](vb::Fault f) { board->inject(std::move(f), id); }}, in, image_size);
    }
    try {
        // The image as bytes: the file checks would refuse an empty one before the board.
        kv::upload::aml_flash(image_path(),
                             QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())),
                             kv::uptest::each_line([&](const QString& line) { o.lines << line; }), options);
        o.returned = true;
    } catch (const kv::usb::Error& e) {
        o.error = e.what();
        o.usb_code = e.code();
    } catch (const kv::bootrom::ValueError& e) {
        o.error = e.what();
    } catch (const kv::upload::IdentityError& e) {
        o.error = e.what();
    } catch (const kv::upload::FileError& e) {
        o.error = e.what();
    } catch (const std::exception& e) {
        die("aml_flash failed with an error of no known kind: %s", e.what());
    }
    if (board) {
        o.wire = board->wire(id);
        board->unplug(id);
    } else {
        o.wire = soft.wire();
    }
    return o;
}

void check(const Outcome& o, const Bytes& image) {
    if (std::getenv("KV_FUZZ_VERBOSE")) {
        for (const QString& l : o.lines) fprintf(stderr, "  | %s\n", l.toLocal8Bit().constData());
        fprintf(stderr, "  %s\n", o.returned ? "returned" : o.error.c_str());
    }
    if (o.returned) {
        if (o.lines.isEmpty() || o.lines.last() != "[BL2 END]")
            die("aml_flash returned without \"[BL2 END]\" as its last line");
        if (o.lines.count("[BL2 END]") != 1) die("\"[BL2 END]\" delivered more than once");
    } else {
        if (o.error.empty()) die("an error without a message");
        if (o.lines.contains("[BL2 END]")) die("aml_flash failed after \"[BL2 END]\": %s", o.error.c_str());
    }
    Oracle(transfers(o.wire), image, o.returned).check();
}

}  // namespace

// The fuzzer drives the in-process board. The replay (the regression tests) runs
// each input on the virtual board too, through the real libusb, and both must
// agree transfer for transfer: the in-process board stays true to what it stands for.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes image;
    const Outcome soft = run(data, size, Board::InProcess, image);
    check(soft, image);
#ifdef KV_FUZZ_REPLAY
    const Outcome real = run(data, size, Board::Virtual, image);
    check(real, image);
    const std::vector<WireEntry> a = transfers(soft.wire), b = transfers(real.wire);
    if (soft.lines != real.lines || soft.returned != real.returned || soft.usb_code != real.usb_code ||
        (soft.usb_code == 0 && soft.error != real.error) || a != b)
        die("the in-process board and the virtual board disagree:\nin process: %s, %d lines\n%s\nvirtual: %s, "
            "%d lines\n%s",
            soft.returned ? "returned" : soft.error.c_str(), int(soft.lines.size()), vb::to_string(a).c_str(),
            real.returned ? "returned" : real.error.c_str(), int(real.lines.size()), vb::to_string(b).c_str());
#endif
    return 0;
}

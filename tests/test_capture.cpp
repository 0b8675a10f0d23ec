// The board's wire as a usbmon capture, read back by the real tshark: every transfer
// of a boot, and the endings of transfers that fail, as Wireshark shows them.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <sstream>

#include "upload/upload.h"
#include "tests/support/capture.h"
#include "tests/support/virtual_board.h"

using namespace kv;
namespace vb = kv::vboard;
using vb::pattern_bytes;

namespace {

// Two lowercase digits per byte with no separator, so the bytes 0x0a 0xff give "0aff", the form in
// which Frame::data is compared. The buffer holds two digits and the terminating null.
std::string hex(const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t v : b) {
        snprintf(t, sizeof t, "%02x", v);
        s += t;
    }
    return s;
}

// Base 0 lets the prefix choose the radix, so "0x80" and "128" both give 128. An empty column also
// gives 0, so a caller that must tell an absent field from a zero one has to look at the text
// itself, as Frame::setup does.
unsigned long number(const std::string& s) { return s.empty() ? 0 : std::stoul(s, nullptr, 0); }

// One frame as tshark dissects it.
struct Frame {
    std::string urb_id;
    char type = 0;  // 'S' or 'C'
    unsigned xfer = 0, endpoint = 0, device = 0, bus = 0;
    long status = 0;
    unsigned urb_len = 0;
    bool setup = false;
    unsigned bmRequestType = 0, bRequest = 0, wValue = 0, wIndex = 0, wLength = 0;
    std::string data;  // hex: bulk data, a control data stage or a control answer
};

// The order is a contract with tshark(), which reads the columns by position from f[0] to f[15]. A
// field inserted in the middle shifts every index after it.
const char* const kFields[] = {"usb.urb_id",         "usb.urb_type",       "usb.transfer_type", "usb.endpoint_address",
                               "usb.device_address", "usb.bus_id",         "usb.urb_status",    "usb.urb_len",
                               "usb.bmRequestType",  "usb.setup.bRequest", "usb.setup.wValue",  "usb.setup.wIndex",
                               "usb.setup.wLength",  "usb.capdata",        "usb.data_fragment", "usb.control.Response"};

std::vector<Frame> tshark(const QString& path) {
    // With occurrence=f a field that appears several times in a frame yields only its first value,
    // so the columns stay one per field.
    QStringList args = {"-r", path, "-T", "fields", "-E", "separator=|", "-E", "occurrence=f"};
    for (const char* f : kFields) args << "-e" << f;
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start("tshark", args);
    // These checks are EXPECT because gtest's fatal assertions need a function returning void.
    // After a failure the code goes on and parses whatever output there is.
    EXPECT_TRUE(p.waitForStarted(10000)) << "tshark: " << p.errorString().toStdString();
    EXPECT_TRUE(p.waitForFinished(60000)) << "tshark did not end within 60 s";
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    std::vector<Frame> frames;
    std::istringstream out(p.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(out, line);) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        for (std::string c; std::getline(cols, c, '|');) f.push_back(c);
        // getline yields no item after a final separator, so "a|b|" splits into two columns, not
        // three. Padding to the full count with empty strings makes every index below valid.
        f.resize(std::size(kFields));
        Frame r;
        r.urb_id = f[0];
        r.type = f[1].size() == 3 ? f[1][1] : '?';  // 'S'
        r.xfer = unsigned(number(f[2]));
        r.endpoint = unsigned(number(f[3]));
        r.device = unsigned(number(f[4]));
        r.bus = unsigned(number(f[5]));
        // Parsed as signed decimal because failures are negative, such as -32. Unlike number(),
        // stol throws on an empty column, so each frame must carry a status.
        r.status = std::stol(f[6]);
        r.urb_len = unsigned(number(f[7]));
        r.setup = !f[8].empty();
        r.bmRequestType = unsigned(number(f[8]));
        r.bRequest = unsigned(number(f[9]));
        r.wValue = unsigned(number(f[10]));
        r.wIndex = unsigned(number(f[11]));
        r.wLength = unsigned(number(f[12]));
        // Payload can turn up under any of three fields. Joining them takes the one that is filled
        // and leaves "" when none is.
        r.data = f[13] + f[14] + f[15];
        frames.push_back(r);
    }
    return frames;
}

// A transfer: its submission and its completion, paired by URB id.
struct Seen {
    Frame submit, complete;
    bool completed = false;
};

// Keeps the order of submission, even where completions arrive in another order. The map holds
// indexes into the result, which stay valid as the vector grows. Erasing an entry on completion
// lets a later transfer reuse the same URB id.
std::vector<Seen> transfers(const std::vector<Frame>& frames) {
    std::vector<Seen> seen;
    std::map<std::string, size_t> open;
    for (const Frame& f : frames) {
        if (f.type == 'S') {
            open[f.urb_id] = seen.size();
            seen.push_back({f, {}, false});
        } else if (auto it = open.find(f.urb_id); f.type == 'C' && it != open.end()) {
            seen[it->second].complete = f;
            seen[it->second].completed = true;
            open.erase(it);
        } else {
            // Reached also by a frame whose type is neither 'S' nor 'C', including the '?' that
            // tshark() sets for an unexpected type column.
            ADD_FAILURE() << "a completion without its submission: URB " << f.urb_id;
        }
    }
    return seen;
}

// Usbmon reports 0 or a negative errno, so the 1 given for other statuses matches no real
// completion and makes the comparison fail.
long kernel_status(vb::WireEntry::Status s) {
    using S = vb::WireEntry::Status;
    switch (s) {
        case S::Ok: return 0;
        case S::Stall: return -32;       // -EPIPE
        case S::Cancelled: return -104;  // -ECONNRESET: usbfs unlinks
        case S::NoDevice: return -108;   // -ESHUTDOWN
        case S::Overflow: return -75;    // -EOVERFLOW
        default: return 1;               // not on the wire
    }
}

// A boot of a 12 KiB image that BL2 asks two pieces of, the second past its end, on
// a board of its own that writes its capture; `fault` makes it fail.
struct Recording {
    std::string error;  // "" when the upload ended normally
    bool booted = false;
    uint8_t devnum = 0;
    std::vector<vb::WireEntry> wire;  // transfers only: claims do not reach the wire
    std::vector<Seen> seen;           // as tshark read the capture
};

Recording record(std::optional<vb::Fault> fault = {}) {
    Recording r;
    QTemporaryDir dir;
    EXPECT_TRUE(dir.isValid());
    const QString path = dir.path() + "/wire.pcap";
    {
        vb::PcapWriter writer(path.toStdString());  // outlives the board, whose thread writes to it
        vb::VirtualBoard board;
        // Tapped before the board is added and the upload starts, so the writer is in place for
        // the first transfer.
        board.tap([&writer](const vb::UrbEvent& e) { writer.write(e); });
        board.add();
        const Bytes image = pattern_bytes(12288, 7);
        // The first pair adds up to 12288, exactly the image size. The second adds up to 18432,
        // which is 6144 bytes beyond it.
        board.set_bl2(image, {{4096, 8192}, {8192, 10240}});
        if (fault) board.inject(*fault);
        const QString file = dir.path() + "/boot.bin";
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
        // Closing flushes the image to disk before the upload opens it by path.
        f.close();
        upload::UploadOptions opts;
        opts.pause = std::chrono::milliseconds(0);
        try {
            upload::aml_flash(
                file, [](const upload::UploadEvent&) {}, opts);
        } catch (const std::exception& e) {
            // Kept as text instead of failing here, so that a run with a fault still returns its
            // wire log and capture for the caller to judge.
            r.error = e.what();
        }
        r.booted = board.booted();
        r.devnum = board.devnum();
        for (const auto& e : board.wire())
            if (e.kind == vb::WireEntry::Kind::Control || e.kind == vb::WireEntry::Kind::Bulk) r.wire.push_back(e);
    }
    // The inner scope has ended, so the board and then the writer are destroyed before tshark
    // opens the file. The temporary directory lasts until the return.
    r.seen = transfers(tshark(path));
    return r;
}

TEST(Capture, TsharkSeesEveryTransferOfABootAsTheBoardSawIt) {
    const Recording r = record();
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.booted);
    const auto& log = r.wire;
    const auto& seen = r.seen;

    auto count = [](auto& v, auto pred) { return std::count_if(v.begin(), v.end(), pred); };
    using K = vb::WireEntry::Kind;
    EXPECT_EQ(count(seen, [](const Seen& s) { return s.submit.xfer == 2; }),
              count(log, [](const vb::WireEntry& e) { return e.kind == K::Control; }));
    EXPECT_EQ(count(seen, [](const Seen& s) { return s.submit.xfer == 3; }),
              count(log, [](const vb::WireEntry& e) { return e.kind == K::Bulk; }));

    // Fatal, because the loop uses one index for both lists.
    ASSERT_EQ(seen.size(), log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        const vb::WireEntry& e = log[i];
        const Seen& s = seen[i];
        SCOPED_TRACE("transfer " + std::to_string(i) + ": " + vb::to_string(e));
        // Without a completion, the default Frame has status 0 and would pass for a success.
        ASSERT_TRUE(s.completed);
        EXPECT_EQ(s.submit.device, r.devnum);
        EXPECT_EQ(s.submit.bus, vb::BUS);
        EXPECT_EQ(s.complete.status, kernel_status(e.status));
        if (e.kind == K::Control) {
            EXPECT_EQ(s.submit.xfer, 2u);
            // Control transfers use endpoint 0, and only the direction bit 0x80 differs.
            EXPECT_EQ(s.submit.endpoint, e.in() ? 0x80u : 0x00u);
            EXPECT_TRUE(s.submit.setup);
            EXPECT_EQ(s.submit.bmRequestType, e.bmRequestType);
            EXPECT_EQ(s.submit.bRequest, e.bRequest);
            EXPECT_EQ(s.submit.wValue, e.wValue);
            EXPECT_EQ(s.submit.wIndex, e.wIndex);
            EXPECT_EQ(s.submit.wLength, e.wLength);
        } else {
            EXPECT_EQ(s.submit.xfer, 3u);
            EXPECT_EQ(s.submit.endpoint, e.endpoint);
            EXPECT_FALSE(s.submit.setup);
            // An IN submission states how much the host asks for, which may exceed what arrives.
            // An OUT submission states the bytes it carries.
            EXPECT_EQ(s.submit.urb_len, e.in() ? e.asked : e.data.size());
        }
        // The host's bytes at the submission, the board's at the completion.
        EXPECT_EQ(e.in() ? s.complete.data : s.submit.data, hex(e.data));
        EXPECT_EQ(e.in() ? s.submit.data : s.complete.data, "");
    }
}

// A transfer that fails ends in the capture as the kernel ends it, and is the last.
TEST(Capture, TsharkSeesHowAFailedTransferEnded) {
    // The expected type, endpoint and status describe only the last transfer of the run. A stalled
    // run request, for instance, must end as type 2 on endpoint 0x00 with -32.
    struct Case {
        const char* name;
        vb::Fault fault;
        unsigned xfer, endpoint;
        long status;
    } cases[] = {
        {"run request stalled", vb::stall(vb::match::control(0x05)), 2, 0x00, -32},
        {"BL2 request never ready", vb::no_bl2_request(), 3, vb::EP_BULK_IN, -104},
        {"unplugged during BL2 data", vb::unplug_on(vb::match::bulk_out_after(0x60)), 3, vb::EP_BULK_OUT, -108},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording r = record(c.fault);
        EXPECT_NE(r.error, "");
        // Needed before back(), which is undefined on an empty vector.
        ASSERT_FALSE(r.seen.empty());
        ASSERT_EQ(r.seen.size(), r.wire.size());
        const Seen& last = r.seen.back();
        ASSERT_TRUE(last.completed);
        EXPECT_EQ(last.submit.xfer, c.xfer);
        EXPECT_EQ(last.submit.endpoint, c.endpoint);
        EXPECT_EQ(last.complete.status, c.status);
        EXPECT_EQ(last.complete.data, "");
        // Stops before the last transfer, the one meant to fail. Writing i + 1 on the left avoids
        // subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < r.seen.size(); ++i) EXPECT_EQ(r.seen[i].complete.status, 0) << "transfer " << i;
    }
}

}  // namespace

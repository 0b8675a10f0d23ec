// The upload sequence end to end: real image files, real libusb, and a virtual board
// whose BL2 checks every byte it is sent against the image.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

#include "upload/upload.h"
#include "bootrom/amlogic_soc.h"
#include "tests/support/virtual_board.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// An event as its lines, with the counts that the lines do not show.
namespace kv::upload::upload_event {
// The general case holds for any V that is not a std::variant; the specialization below takes the
// variants apart.
template <class E, class V>
constexpr bool one_of = false;
// True when E is exactly one of the alternatives: the fold compares E with each T in turn, and an
// empty list gives false.
template <class E, class... T>
constexpr bool one_of<E, std::variant<T...>> = (std::is_same_v<E, T> || ...);

template <class E>
requires one_of<E, UploadEvent> std::ostream& operator<<(std::ostream& os, const E& e) {
    os << lines_of(UploadEvent(e)).join(" / ").toStdString();
    if constexpr (std::is_same_v<E, Started>) os << " (image " << e.image_size << ")";
    if constexpr (std::is_same_v<E, Served>) os << " (" << e.served << " of " << e.image_size << ")";
    return os;
}
}  // namespace kv::upload::upload_event

using namespace kv;
using kv::upload::aml_flash;
using kv::upload::UploadEvent;
using vboard::Bl2Request;
using vboard::pattern_bytes;
namespace vb = kv::vboard;
namespace ev = kv::upload::upload_event;
using Events = std::vector<UploadEvent>;

namespace {

const UploadEvent kIdentity = ev::Identity{vb::DEFAULT_IDENTITY};

// The five events that precede the first BL2 request in every good run. A test that counts events
// uses the size of this list as its base.
Events head_events(const QString& path, uint64_t image_size) {
    return {kIdentity, ev::Load{path, 0xFFFA0000}, ev::Loaded{}, ev::Start{0xFFFA0000}, ev::Started{image_size}};
}

// Bl2Request counts nothing itself, so seq is passed in: the zero-based place of the request in
// the run.
ev::Request request(Bl2Request r, unsigned seq) { return {r.length, r.offset, seq}; }

// Events delivered before a failure are kept beside its message, so a test can check how far the
// run came as well as why it stopped.
struct Outcome {
    Events events;
    std::string error;  // empty when aml_flash returned
};

class Flash : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        board.add();
    }

    // A directory within name must exist already, since QFile creates none. The file is flushed
    // and closed when f goes out of scope, so it is complete once the caller has the path. EXPECT
    // is used because ASSERT cannot return from a function that gives a value.
    QString write_image(const Bytes& data, const QString& name = "boot.bin") {
        const QString path = dir.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
        return path;
    }

    Outcome flash(const QString& path, std::function<void(const UploadEvent&)> extra = {}) {
        Outcome out;
        upload::UploadOptions opts;
        opts.pause = std::chrono::milliseconds(0);
        try {
            aml_flash(
                path,
                [&](const UploadEvent& e) {
                    out.events.push_back(e);
                    if (extra) extra(e);
                },
                opts);
        } catch (const std::exception& e) {
            out.error = e.what();
            if (out.error.empty()) out.error = "(empty message)";
        }
        return out;
    }

    // The events of a run that serves `served` from an image of image_size bytes in
    // order and then ends; `past_end`, when given, follows the request that first
    // reaches past the end of the image: after which request, by how many bytes.
    Events served_events(const QString& path, uint64_t image_size, const std::vector<Bl2Request>& served,
                         const std::optional<std::pair<unsigned, uint64_t>>& past_end = {}) {
        Events events = head_events(path, image_size);
        uint64_t total = 0;
        for (unsigned i = 0; i < served.size(); ++i) {
            // Both ends are clipped to the image, so a request beginning beyond it adds 0 rather
            // than a negative count. With 70000 bytes, {10000, 65536} adds 70000 - 65536 = 4464
            // and {4096, 80000} adds 70000 - 70000 = 0.
            const uint64_t begin = std::min<uint64_t>(served[i].offset, image_size);
            // The sum is made in 64 bits, as offset plus length may exceed 32. The total counts
            // bytes served, so a range asked for twice counts twice.
            total += std::min<uint64_t>(uint64_t{served[i].offset} + served[i].length, image_size) - begin;
            events.push_back(request(served[i], i));
            events.push_back(ev::Served{total, image_size});
            if (past_end && past_end->first == i) events.push_back(ev::PastEnd{past_end->second, image_size});
        }
        events.push_back(ev::End{});
        return events;
    }

    // Boots the board from `image` with BL2 making `script`; the run must serve
    // `served` (by default the whole script) and end normally.
    void expect_boot(const Bytes& image, const std::vector<Bl2Request>& script,
                     std::optional<std::vector<Bl2Request>> served = {}) {
        // The same bytes go to the board and to the file, because BL2 compares what it receives
        // with its own copy.
        board.set_bl2(image, script);
        const QString path = write_image(image);
        const Outcome out = flash(path);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.events, served_events(path, image.size(), served.value_or(script)));
        EXPECT_TRUE(board.booted()) << board.error();
    }

    QTemporaryDir dir;
    vb::VirtualBoard board;
};

TEST_F(Flash, BootsFromAnImageLargerThanTheFirstPart) {
    const Bytes image = pattern_bytes(65536 + 300 * 1024 + 123, 1);
    // The image has 372859 bytes. The last request ends at 500000, so it gets 72859 bytes and
    // lacks 127141; it is number 4 counting from 0, which is the index given for PastEnd below.
    const std::vector<Bl2Request> script = {
        {65536, 65536}, {65536 * 2, 131072}, {100000, 262144}, {4096, 0}, {200000, 300000},  // the last past the end
    };
    board.set_bl2(image, script);
    const QString path = write_image(image);
    const Outcome out = flash(path);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.events, served_events(path, image.size(), script, {{4, 500000 - image.size()}}));
    EXPECT_TRUE(board.booted()) << board.error();
    EXPECT_EQ(board.memory(0xFFFA0000, 65536), Bytes(image.begin(), image.begin() + 65536));
    EXPECT_EQ(board.memory(0xFFFA0000 + 65536, 16), Bytes(16, 0));  // nothing beyond the first part
    // The run word is the load address with 0x10 added, while the Start event reports the bare
    // address.
    EXPECT_EQ(board.run_word(), 0xFFFA0010u);
}

TEST_F(Flash, ShortImageThatIsAMultipleOfTheBlockIsWrittenWhole) {
    const Bytes image = pattern_bytes(8192, 1);
    board.set_bl2(image, {{8192, 0}});
    const QString path = write_image(image);
    const Outcome out = flash(path);
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(board.booted()) << board.error();
    EXPECT_EQ(board.memory(0xFFFA0000, 8192), image);
    const auto log = board.wire();
    // 0x11 is the load request; its wIndex carries the number of 4096-byte blocks, here 8192 /
    // 4096 = 2.
    const auto load = std::find_if(log.begin(), log.end(), [](const vb::WireEntry& e) { return e.bRequest == 0x11; });
    ASSERT_NE(load, log.end());
    EXPECT_EQ(load->wIndex, 2);
}

// Refused from the file alone: the board hears nothing. An image under 64 KiB that
// is not a whole number of 4096-byte blocks is one the boot ROM cannot be sent.
TEST_F(Flash, ImageThatCannotBeReadOrBootedIsRefusedBeforeAnythingIsSent) {
    const auto unbootable = [](const QString& path, int size, int padded) {
        return QStringLiteral("Cannot boot from %1: it has %2 bytes, and an image under 65536 bytes must be a whole "
                              "number of 4096-byte blocks (the boot ROM is sent it in blocks of 4096): pad it with "
                              "zeros to %3 bytes")
            .arg(path)
            .arg(size)
            .arg(padded)
            .toStdString();
    };
    struct Case {
        const char* what;
        QString path;
        std::string error;
    };
    const QString missing = dir.path() + "/missing.bin";
    const QString empty = write_image({}, "empty.bin");
    std::vector<Case> cases = {
        {"missing", missing, "Cannot read " + missing.toStdString() + ": No such file or directory"},
        {"empty", empty, "Cannot read " + empty.toStdString() + ": the image is empty"},
    };
    for (const auto& [size, padded] : {std::pair{64, 4096}, {100, 4096}, {5000, 8192}, {65535, 65536}}) {
        const QString path = write_image(pattern_bytes(size_t(size), 1), QStringLiteral("%1.bin").arg(size));
        cases.push_back({"a part of a block", path, unbootable(path, size, padded)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const Outcome out = flash(c.path);
        EXPECT_EQ(out.error, c.error) << c.what;
        EXPECT_TRUE(out.events.empty()) << c.what;
        EXPECT_TRUE(board.wire().empty()) << c.what;
    }
}

TEST_F(Flash, NoBoardFailsBeforeAnyLine) {
    board.unplug();
    // The image is a valid one, so the absent board is the only thing that can fail.
    const Outcome out = flash(write_image(pattern_bytes(4096, 1)));
    EXPECT_EQ(out.error, "Device not found");
    EXPECT_TRUE(out.events.empty());
}

// Shown as far as it reaches (test_progress has its lines), then refused.
TEST_F(Flash, IdentityTooShortForItsLine) {
    // Three bytes end before the ROM line is complete; five reach it but not the password line. In
    // both cases the raw reply is delivered as an event before the error.
    for (const Bytes& reply : {Bytes{2, 4, 1}, Bytes{2, 4, 1, 3, 0}}) {
        board.set_identity(reply);
        const Outcome out = flash(write_image(pattern_bytes(4096, 1)));
        EXPECT_EQ(out.events, Events{ev::Identity{reply}});
        EXPECT_NE(out.error.find("too short"), std::string::npos) << out.error;
    }
}

TEST_F(Flash, OnlyTheRequestJustBeforeCountsAsARepeat) {
    const Bytes image = pattern_bytes(100000, 1);
    // A repeat needs both length and offset to match the previous request. From a to b only the
    // offset changes, from a to same_offset only the length, and the second a has b in between, so
    // all five are served.
    const Bl2Request a{1000, 70000}, b{1000, 80000}, same_offset{2000, 70000}, same_length{1000, 90000};
    expect_boot(image, {a, b, a, same_offset, same_length});
}

TEST_F(Flash, TwoEqualRequestsEndTheService) {
    const Bytes image = pattern_bytes(100000, 1);
    const Bl2Request a{4096, 65536};
    // The second a ends the service without being served or reported, and the request after it is
    // never reached.
    expect_boot(image, {a, a, {100, 0}}, std::vector<Bl2Request>{a});
    EXPECT_EQ(board.bl2_served(), 1u);
}

// Served what there is, and said once per run, after the first such request: how
// many bytes of it the image lacks, and the image's size. A run that then ends as
// usual has succeeded; the board decides whether it can go on.
TEST_F(Flash, RequestsReachingPastTheEndGetWhatThereIsAndAreSaidOnce) {
    struct Case {
        const char* what;
        size_t image_size;
        std::vector<Bl2Request> script;
        std::optional<std::pair<unsigned, uint64_t>> past;  // after which request, by how many bytes
    };
    // In the first case 65536 + 10000 - 70000 = 5536 bytes are lacking. Its last request would
    // wrap to 68999 in 32 bits and seem to end inside the image. Ending exactly at the end is not
    // past it, and later requests past the end give no second PastEnd.
    const std::vector<Case> cases = {
        // Past the end; beginning beyond it; wrapping around 32 bits if added narrowly.
        {"past, beyond, wrapping", 70000, {{10000, 65536}, {4096, 80000}, {0xFFFFFFFF, 69000}}, {{0, 5536}}},
        {"ending exactly at the end", 70000, {{4464, 65536}, {1000, 69000}}, std::nullopt},
        {"beginning at the end", 70000, {{4464, 65536}, {100, 70000}}, {{1, 100}}},
        {"a 4096-byte file", 4096, {{65536, 65536}}, {{0, 65536}}},
        {"the first 64 KiB of an image", 65536, {{4096, 0}, {16384, 65536}, {16384, 81920}}, {{1, 16384}}},
        {"the first 100000 bytes", 100000, {{65536, 65536}, {65536, 131072}}, {{0, 31072}}},
    };
    int id = 0;  // a fresh board for each case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = pattern_bytes(c.image_size, 1);
        board.set_bl2(image, c.script, id);
        const QString path = write_image(image);
        const Outcome out = flash(path);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.events, served_events(path, c.image_size, c.script, c.past));
        EXPECT_TRUE(board.booted(id)) << board.error(id);
        // The next case needs a board that has not booted yet. The new id must be kept, as the
        // script and the result are looked up by it.
        board.unplug(id);
        id = board.add();
    }
}

TEST_F(Flash, OffsetThatTheAmlsRequestCannotCarryIsRefused) {
    const Bytes image = pattern_bytes(4096, 1);
    // Lying beyond the image is not the reason for the refusal, since such requests are otherwise
    // answered with no data. The request is still reported, and the error comes before its first
    // transfer.
    const Bl2Request far{16, 0xFFFFFFF0};
    board.set_bl2(image, {far});
    const QString path = write_image(image);
    const Outcome out = flash(path);
    EXPECT_NE(out.error.find("offset"), std::string::npos) << out.error;
    ASSERT_FALSE(out.events.empty());
    EXPECT_EQ(out.events.back(), UploadEvent(request(far, 0)));
    for (const auto& e : board.wire()) EXPECT_NE(e.bRequest, 0x60) << "nothing is sent for it";
}

TEST_F(Flash, The257thRequestFailsAfterItsData) {
    const Bytes image = pattern_bytes(8192, 1);
    std::vector<Bl2Request> script;
    // Each offset differs from the one before, so none counts as a repeat, and the last ends at
    // 257 * 16 = 4112, inside the image.
    for (uint32_t i = 0; i < 257; ++i) script.push_back({16, i * 16});
    board.set_bl2(image, script);
    const QString path = write_image(image);
    const Outcome out = flash(path);
    EXPECT_NE(out.error.find("256"), std::string::npos) << out.error;
    ASSERT_FALSE(out.events.empty());
    EXPECT_EQ(out.events.back(), UploadEvent(request(script.back(), 256)));
    // Five opening events, Request and Served for each of 256 requests, then the Request of the
    // last without its Served: 5 + 512 + 1 = 518.
    EXPECT_EQ(out.events.size(), head_events(path, image.size()).size() + 2 * 256 + 1);
    EXPECT_EQ(board.bl2_served(), 256u);
    // Its data went out; its AMLS block did not.
    std::vector<vb::WireEntry> log;
    // Other kinds of entry would shift the positions counted from the end below.
    for (const auto& e : board.wire())
        if (e.kind == vb::WireEntry::Kind::Control || e.kind == vb::WireEntry::Kind::Bulk) log.push_back(e);
    ASSERT_GE(log.size(), 3u);
    // The last three transfers are the data request, its single piece and the acknowledgement. An
    // AMLS exchange has the same shape and also starts with 0x60, so wIndex tells them apart: 15
    // is one less than the 16 bytes asked for.
    EXPECT_EQ(log[log.size() - 3].bRequest, 0x60);
    EXPECT_EQ(log[log.size() - 3].wIndex, 15);
}

TEST_F(Flash, ListenerFailureEndsTheSequence) {
    board.set_bl2(pattern_bytes(4096, 1), {{4096, 0}});
    const QString path = write_image(pattern_bytes(4096, 1));
    const Outcome out = flash(path, [](const UploadEvent& e) {
        // Start is delivered before the run request is sent, so throwing here leaves the board
        // loaded but not started, and the listener's own message reaches the caller.
        if (std::holds_alternative<ev::Start>(e)) throw std::runtime_error("log is gone");
    });
    EXPECT_EQ(out.error, "log is gone");
    ASSERT_FALSE(out.events.empty());
    EXPECT_EQ(out.events.back(), UploadEvent(ev::Start{0xFFFA0000}));
    EXPECT_FALSE(board.run_word().has_value());
}

TEST_F(Flash, LoadNamesThePathAsPassed) {
    ASSERT_TRUE(QDir(dir.path()).mkpath("with blanks/and %2 $x"));
    const Bytes image = pattern_bytes(4096, 1);
    board.set_bl2(image, {{4096, 0}});
    // The event must hold the path character for character: "./" is not cleaned away, and %1 and
    // %2 are not taken as places for QString::arg to fill.
    const QString path = write_image(image, "with blanks/and %2 $x/./my %1 image.bin");
    const Outcome out = flash(path);
    EXPECT_EQ(out.error, "");
    ASSERT_GE(out.events.size(), 2u);
    EXPECT_EQ(out.events[1], UploadEvent(ev::Load{path, 0xFFFA0000}));
}

}  // namespace

// The upload sequence end to end: real image files, real libusb, and a virtual board
// whose BL2 checks every byte it is sent against the image.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>
#include <random>

#include "upload/upload.h"
#include "bootrom/amlogic_soc.h"
#include "tests/support/virtual_board.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace kv;
using kv::board::aml_flash;
using vboard::Bl2Request;
namespace vb = kv::vboard;

namespace {

Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

const QStringList kIdentityLines = {"Firmware Version:", "ROM: 2.4 Stage: 1.3", "Need Password: 0 Password OK: 1"};

QStringList head_lines(const QString& path) {
    return kIdentityLines + QStringList{"Writing " + path + " at 0xfffa0000...", "[DONE]", "Running at 0xfffa0000...",
                                        "[DONE]"};
}

QString request_line(Bl2Request r, unsigned seq) {
    return QString("AMLC dataSize=%1, offset=%2, seq=%3...").arg(r.length).arg(r.offset).arg(seq);
}

struct Outcome {
    QStringList lines;
    QStringList warned;  // what FlashOptions::warned was told
    std::string error;   // empty when aml_flash returned
};

class Flash : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        board.add();
    }

    QString write_image(const Bytes& data, const QString& name = "boot.bin") {
        const QString path = dir.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
        return path;
    }

    Outcome flash(const QString& path, std::function<void(const QString&)> extra = {}) {
        Outcome out;
        board::FlashOptions opts;
        opts.pause = std::chrono::milliseconds(0);
        opts.warned = [&](const QString& line) { out.warned << line; };
        try {
            aml_flash(
                path,
                [&](const QString& line) {
                    out.lines << line;
                    if (extra) extra(line);
                },
                opts);
        } catch (const std::exception& e) {
            out.error = e.what();
            if (out.error.empty()) out.error = "(empty message)";
        }
        return out;
    }

    // The lines of a run that serves `served` in order and then ends; `past_end`, when
    // given, follows the request that first reaches past the end of the image.
    QStringList served_lines(const QString& path, const std::vector<Bl2Request>& served,
                             const std::optional<std::pair<unsigned, QString>>& past_end = {}) {
        QStringList lines = head_lines(path);
        for (unsigned i = 0; i < served.size(); ++i) {
            lines << request_line(served[i], i) << "[DONE]";
            if (past_end && past_end->first == i) lines << past_end->second;
        }
        return lines << "[BL2 END]";
    }

    // Boots the board from `image` with BL2 making `script`; the run must serve
    // `served` (by default the whole script) and end normally.
    void expect_boot(const Bytes& image, const std::vector<Bl2Request>& script,
                     std::optional<std::vector<Bl2Request>> served = {}) {
        board.set_bl2(image, script);
        const QString path = write_image(image);
        const Outcome out = flash(path);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.lines, served_lines(path, served.value_or(script)));
        EXPECT_TRUE(board.booted()) << board.error();
    }

    QTemporaryDir dir;
    vb::VirtualBoard board;
};

TEST_F(Flash, BootsFromAnImageLargerThanTheFirstPart) {
    const Bytes image = pattern(65536 + 300 * 1024 + 123);
    const std::vector<Bl2Request> script = {
        {65536, 65536}, {65536 * 2, 131072}, {100000, 262144}, {4096, 0}, {200000, 300000},  // the last past the end
    };
    board.set_bl2(image, script);
    const QString path = write_image(image);
    const Outcome out = flash(path);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.lines, served_lines(path, script, {{4, board::past_end_line(500000 - image.size(), image.size())}}));
    EXPECT_TRUE(board.booted()) << board.error();
    EXPECT_EQ(board.memory(0xFFFA0000, 65536), Bytes(image.begin(), image.begin() + 65536));
    EXPECT_EQ(board.memory(0xFFFA0000 + 65536, 16), Bytes(16, 0));  // nothing beyond the first part
    EXPECT_EQ(board.run_word(), 0xFFFA0010u);
}

TEST_F(Flash, ShortImageThatIsAMultipleOfTheBlockIsWrittenWhole) {
    const Bytes image = pattern(8192);
    board.set_bl2(image, {{8192, 0}});
    const QString path = write_image(image);
    const Outcome out = flash(path);
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(board.booted()) << board.error();
    EXPECT_EQ(board.memory(0xFFFA0000, 8192), image);
    const auto log = board.wire();
    const auto load = std::find_if(log.begin(), log.end(), [](const vb::WireEntry& e) { return e.bRequest == 0x11; });
    ASSERT_NE(load, log.end());
    EXPECT_EQ(load->wIndex, 2);
}

TEST_F(Flash, ShortImageThatIsNotAMultipleIsRefusedBeforeAnythingIsSent) {
    const QString path = write_image(pattern(5000));
    const Outcome out = flash(path);
    EXPECT_EQ(out.error, "Large Data must be a multiple of block length");
    EXPECT_EQ(out.lines, kIdentityLines + QStringList{"Writing " + path + " at 0xfffa0000..."});
    EXPECT_FALSE(board.run_word().has_value());
    for (const auto& e : board.wire()) EXPECT_NE(e.bRequest, 0x11);
}

TEST_F(Flash, ImageThatCannotBeReadIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        QString path;
        std::string cause;
    } cases[] = {
        {"missing", dir.path() + "/missing.bin", "No such file or directory"},
        {"empty", write_image({}, "empty.bin"), "the image is empty"},
    };
    for (const Case& c : cases) {
        const Outcome out = flash(c.path);
        EXPECT_EQ(out.error, "Cannot read " + c.path.toStdString() + ": " + c.cause) << c.what;
        EXPECT_TRUE(out.lines.isEmpty()) << c.what;
        EXPECT_TRUE(board.wire().empty()) << c.what;
    }
}

TEST_F(Flash, NoBoardFailsBeforeAnyLine) {
    board.unplug();
    const Outcome out = flash(write_image(pattern(4096)));
    EXPECT_EQ(out.error, "Device not found");
    EXPECT_TRUE(out.lines.isEmpty());
}

TEST_F(Flash, IdentityTooShortForItsLine) {
    struct Case {
        Bytes reply;
        int lines;
    } cases[] = {{{2, 4, 1}, 1}, {{2, 4, 1, 3, 0}, 2}};
    for (const Case& c : cases) {
        board.set_identity(c.reply);
        const Outcome out = flash(write_image(pattern(4096)));
        EXPECT_EQ(out.lines, kIdentityLines.mid(0, c.lines));
        EXPECT_NE(out.error.find("too short"), std::string::npos) << out.error;
    }
}

TEST_F(Flash, OnlyTheRequestJustBeforeCountsAsARepeat) {
    const Bytes image = pattern(100000);
    const Bl2Request a{1000, 70000}, b{1000, 80000}, same_offset{2000, 70000}, same_length{1000, 90000};
    expect_boot(image, {a, b, a, same_offset, same_length});
}

TEST_F(Flash, TwoEqualRequestsEndTheService) {
    const Bytes image = pattern(100000);
    const Bl2Request a{4096, 65536};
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
        const Bytes image = pattern(c.image_size);
        board.set_bl2(image, c.script, id);
        const QString path = write_image(image);
        const Outcome out = flash(path);
        EXPECT_EQ(out.error, "");
        std::optional<std::pair<unsigned, QString>> past_end;
        if (c.past) past_end = {{c.past->first, board::past_end_line(c.past->second, c.image_size)}};
        EXPECT_EQ(out.lines, served_lines(path, c.script, past_end));
        EXPECT_EQ(out.warned, past_end ? QStringList{past_end->second} : QStringList{});
        EXPECT_TRUE(board.booted(id)) << board.error(id);
        board.unplug(id);
        id = board.add();
    }
    EXPECT_EQ(board::past_end_line(5536, 70000),
              "BL2 asked for 5536 bytes past the end of the image (70000 bytes): the image may be wrong or cut short");
}

TEST_F(Flash, OffsetThatTheAmlsRequestCannotCarryIsRefused) {
    const Bytes image = pattern(4096);
    const Bl2Request far{16, 0xFFFFFFF0};
    board.set_bl2(image, {far});
    const QString path = write_image(image);
    const Outcome out = flash(path);
    EXPECT_NE(out.error.find("offset"), std::string::npos) << out.error;
    EXPECT_EQ(out.lines.back(), request_line(far, 0));
    for (const auto& e : board.wire()) EXPECT_NE(e.bRequest, 0x60) << "nothing is sent for it";
}

TEST_F(Flash, The257thRequestFailsAfterItsData) {
    const Bytes image = pattern(8192);
    std::vector<Bl2Request> script;
    for (uint32_t i = 0; i < 257; ++i) script.push_back({16, i * 16});
    board.set_bl2(image, script);
    const QString path = write_image(image);
    const Outcome out = flash(path);
    EXPECT_NE(out.error.find("256"), std::string::npos) << out.error;
    ASSERT_FALSE(out.lines.isEmpty());
    EXPECT_EQ(out.lines.back(), request_line(script.back(), 256));
    EXPECT_EQ(out.lines.size(), head_lines(path).size() + 2 * 256 + 1);
    EXPECT_EQ(board.bl2_served(), 256u);
    // Its data went out; its AMLS block did not.
    std::vector<vb::WireEntry> log;
    for (const auto& e : board.wire())
        if (e.kind == vb::WireEntry::Kind::Control || e.kind == vb::WireEntry::Kind::Bulk) log.push_back(e);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3].bRequest, 0x60);
    EXPECT_EQ(log[log.size() - 3].wIndex, 15);
}

TEST_F(Flash, ConsumerFailureEndsTheSequence) {
    board.set_bl2(pattern(4096), {{4096, 0}});
    const QString path = write_image(pattern(4096));
    const Outcome out = flash(path, [](const QString& line) {
        if (line.startsWith("Running at")) throw std::runtime_error("log is gone");
    });
    EXPECT_EQ(out.error, "log is gone");
    EXPECT_EQ(out.lines.back(), "Running at 0xfffa0000...");
    EXPECT_FALSE(board.run_word().has_value());
}

TEST_F(Flash, WritingLineShowsThePathAsPassed) {
    ASSERT_TRUE(QDir(dir.path()).mkpath("with blanks/and %2 $x"));
    const Bytes image = pattern(4096);
    board.set_bl2(image, {{4096, 0}});
    const QString path = write_image(image, "with blanks/and %2 $x/./my %1 image.bin");
    const Outcome out = flash(path);
    EXPECT_EQ(out.error, "");
    ASSERT_GE(out.lines.size(), 4);
    EXPECT_EQ(out.lines[3], "Writing " + path + " at 0xfffa0000...");
}

}  // namespace

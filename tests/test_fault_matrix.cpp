// The upload against a board that fails at every step of the sequence in every way
// a USB peer can fail: pulled out, stalling, silent, or answering wrong. Each case
// runs twice, once straight through aml_flash and once through the window's Run.
// Then one look at the bus, as both programs make it, while the board comes and goes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "upload/upload.h"
#include "board/discovery.h"
#include "bootrom/amlogic_soc.h"
#include "bootrom/usb.h"
#include "tests/support/seen_modes.h"
#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"
#include "tests/support/upload_lines.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace std::chrono_literals;
using kv::Bytes;
using kv::vboard::Bl2Request;
using kv::vboard::pattern_bytes;
using kv::vboard::WireEntry;
namespace vb = kv::vboard;
namespace m = kv::vboard::match;
using Clock = std::chrono::steady_clock;
using kv::boardtest::Seen;
using kv::boardtest::seen_in;

// Far above the longest wait in the sequence (a control request's 3 s), far below
// "hung".
constexpr auto BOUND = 10s;

constexpr uint8_t GET_AMLC = kv::bootrom::proto::REQ_GET_AMLC;
constexpr uint8_t WRITE_AMLC = kv::bootrom::proto::REQ_WRITE_AMLC;

// The image: the first 64 KiB, then 20000 bytes that BL2 asks for in one request,
// which goes out in two pieces (16384 + 3616) and is closed by a 512-byte AMLS block.
// The request then repeats and the service ends. Without a fault the sequence is
// exactly these transfers, in this order:
//    1      identify                 CTRL IN  0x20
//    2      load request             CTRL OUT 0x11
//    3..18  load blocks 1..16        BULK OUT 4096 each
//   19      run                      CTRL OUT 0x05
//   20, 21  fetch, its read          CTRL OUT 0x50, BULK IN 512
//   22      OKAY reply               BULK OUT 16
//   23      data transfer request    CTRL OUT 0x60
//   24, 25  pieces 1 and 2           BULK OUT
//   26      its acknowledgement      BULK IN 16
//   27..29  AMLS request, block, ack CTRL OUT 0x60, BULK OUT 512, BULK IN 16
//   30..32  the repeat: fetch, read, OKAY
constexpr uint32_t REQUEST_LENGTH = 20000;
constexpr uint32_t REQUEST_OFFSET = 65536;

Bytes text_bytes(const char* s, size_t size) {
    Bytes b(size, 0x20);
    memcpy(b.data(), s, std::min(size, strlen(s)));
    return b;
}

// Every line a good run delivers, in order.
QStringList all_lines(const QString& path) {
    return {"Firmware Version:",
            "ROM: 2.4 Stage: 1.3",
            "Need Password: 0 Password OK: 1",
            "Writing " + path + " at 0xfffa0000...",
            "[DONE]",
            "Running at 0xfffa0000...",
            "[DONE]",
            QString("AMLC dataSize=%1, offset=%2, seq=0...").arg(REQUEST_LENGTH).arg(REQUEST_OFFSET),
            "[DONE]",
            "[BL2 END]"};
}

// ---- the matrix -------------------------------------------------------------------

enum class Kind { Unplug, Stall, NoAnswer, Wrong };

// A wrong answer to a read, and the words of the error it must give.
struct Wrong {
    const char* name;
    std::function<vb::Fault(vb::Match)> fault;
    const char* cause;
    int lines;  // lines delivered when it differs from the step's (-1: the step's)
};

struct Step {
    const char* name;
    unsigned transfer;                // its place in the sequence above
    std::function<vb::Match()> when;  // made per case: nth() counts
    int lines;                        // lines delivered before it
    std::vector<Wrong> wrong;         // reads only: a write has no answer to get wrong
};

Wrong shorter(const char* name, size_t keep, const char* cause, int lines = -1) {
    return {name, [keep](vb::Match w) { return vb::short_reply(std::move(w), keep); }, cause, lines};
}

Wrong instead(const char* name, Bytes reply, const char* cause) {
    return {name, [reply](vb::Match w) { return vb::replace(std::move(w), reply); }, cause, -1};
}

std::vector<Step> steps() {
    std::vector<Step> s;
    s.push_back({"Identify",
                 1,
                 [] { return m::control(kv::bootrom::proto::REQ_IDENTIFY_HOST); },
                 0,
                 {shorter("ThreeBytes", 3, "too short for the ROM line", 1),
                  shorter("FiveBytes", 5, "too short for the Need Password line", 2)}});
    s.push_back({"LoadRequest", 2, [] { return m::control(kv::bootrom::proto::REQ_WR_LARGE_MEM); }, 4, {}});
    static const char* const block_names[] = {"LoadBlock1",  "LoadBlock2",  "LoadBlock3",  "LoadBlock4",
                                              "LoadBlock5",  "LoadBlock6",  "LoadBlock7",  "LoadBlock8",
                                              "LoadBlock9",  "LoadBlock10", "LoadBlock11", "LoadBlock12",
                                              "LoadBlock13", "LoadBlock14", "LoadBlock15", "LoadBlock16"};
    for (unsigned k = 1; k <= 16; ++k)
        s.push_back({block_names[k - 1],
                     2 + k,
                     [k] { return m::nth(m::bulk_out_after(kv::bootrom::proto::REQ_WR_LARGE_MEM), k); },
                     4,
                     {}});
    s.push_back({"Run", 19, [] { return m::control(kv::bootrom::proto::REQ_RUN_IN_ADDR); }, 6, {}});
    s.push_back({"Fetch", 20, [] { return m::nth(m::control(GET_AMLC), 1); }, 7, {}});
    s.push_back({"FetchRead",
                 21,
                 [] { return m::nth(m::bulk_in_after(GET_AMLC), 1); },
                 7,
                 {instead("TagAmls", text_bytes("AMLS", 512), "Invalid AMLC Request AMLS"),
                  shorter("FifteenBytes", 15, "AMLC Request too short (15 bytes)"),
                  instead("Nothing", {}, "AMLC Request too short (0 bytes)")}});
    s.push_back({"OkayReply", 22, [] { return m::nth(m::bulk_out_after(GET_AMLC), 1); }, 7, {}});
    s.push_back({"DataRequest", 23, [] { return m::nth(m::control(WRITE_AMLC), 1); }, 8, {}});
    s.push_back({"Piece1", 24, [] { return m::nth(m::bulk_out_after(WRITE_AMLC), 1); }, 8, {}});
    s.push_back({"Piece2", 25, [] { return m::nth(m::bulk_out_after(WRITE_AMLC), 2); }, 8, {}});
    s.push_back({"DataAck",
                 26,
                 [] { return m::nth(m::bulk_in_after(WRITE_AMLC), 1); },
                 8,
                 {instead("Okax", text_bytes("OKAX", 16), "Invalid AMLC Data Write Ack OKAX"),
                  instead("ThreeLetters", text_bytes("OKA", 3), "Invalid AMLC Data Write Ack OKA"),
                  instead("Nothing", {}, "Invalid AMLC Data Write Ack (no bytes)")}});
    s.push_back({"AmlsRequest", 27, [] { return m::nth(m::control(WRITE_AMLC), 2); }, 8, {}});
    s.push_back({"AmlsBlock", 28, [] { return m::nth(m::bulk_out_after(WRITE_AMLC), 3); }, 8, {}});
    s.push_back({"AmlsAck",
                 29,
                 [] { return m::nth(m::bulk_in_after(WRITE_AMLC), 2); },
                 8,
                 {instead("LowerCase", text_bytes("okay", 16), "Invalid AMLC Data Write Ack okay")}});
    s.push_back({"RepeatFetch", 30, [] { return m::nth(m::control(GET_AMLC), 2); }, 9, {}});
    s.push_back({"RepeatRead",
                 31,
                 [] { return m::nth(m::bulk_in_after(GET_AMLC), 2); },
                 9,
                 {instead("LowerCaseC", text_bytes("AMLc", 512), "Invalid AMLC Request AMLc")}});
    s.push_back({"RepeatOkay", 32, [] { return m::nth(m::bulk_out_after(GET_AMLC), 2); }, 9, {}});
    return s;
}

struct Case {
    std::string name;
    Step step;
    Kind kind;
    Wrong wrong;  // Kind::Wrong only

    vb::Fault fault() const {
        vb::Match w = step.when();
        switch (kind) {
            case Kind::Unplug: return vb::unplug_on(std::move(w));
            case Kind::Stall: return vb::stall(std::move(w));
            case Kind::NoAnswer: return vb::no_answer(std::move(w));
            case Kind::Wrong: break;
        }
        return wrong.fault(std::move(w));
    }
    // The text the error must hold to name its cause.
    std::string cause() const {
        switch (kind) {
            case Kind::Unplug: return "LIBUSB_ERROR_NO_DEVICE";
            case Kind::Stall: return "LIBUSB_ERROR_PIPE";
            case Kind::NoAnswer: return "LIBUSB_ERROR_TIMEOUT";
            case Kind::Wrong: break;
        }
        return wrong.cause;
    }
    int usb_code() const {  // 0: not a USB error
        switch (kind) {
            case Kind::Unplug: return kv::usb::ERROR_NO_DEVICE;
            case Kind::Stall: return kv::usb::ERROR_PIPE;
            case Kind::NoAnswer: return kv::usb::ERROR_TIMEOUT;
            case Kind::Wrong: break;
        }
        return 0;
    }
    WireEntry::Status status() const {
        switch (kind) {
            case Kind::Unplug: return WireEntry::Status::NoDevice;
            case Kind::Stall: return WireEntry::Status::Stall;
            case Kind::NoAnswer: return WireEntry::Status::Cancelled;
            case Kind::Wrong: break;
        }
        return WireEntry::Status::Ok;  // delivered, and then refused by the host
    }
    int lines() const { return kind == Kind::Wrong && wrong.lines >= 0 ? wrong.lines : step.lines; }
    // A boot ROM that stalls or ignores the first request is no boot ROM any more:
    // the failure says what to do. Anywhere else the cause alone tells it.
    bool not_boot_rom() const { return step.transfer == 1 && (kind == Kind::Stall || kind == Kind::NoAnswer); }
};

const QString kNotBootRom = QStringLiteral(
    "; the board no longer answers as its boot ROM (a boot was started or stopped half-way): "
    "power it off, then on again with its USB boot key held");

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Step& s : steps()) {
        const std::string n = s.name;
        out.push_back({n + "_Unplug", s, Kind::Unplug, {}});
        out.push_back({n + "_Stall", s, Kind::Stall, {}});
        out.push_back({n + "_NoAnswer", s, Kind::NoAnswer, {}});
        for (const Wrong& w : s.wrong) out.push_back({n + "_Wrong" + w.name, s, Kind::Wrong, w});
    }
    return out;
}

std::vector<WireEntry> transfers(const std::vector<WireEntry>& log) {
    std::vector<WireEntry> out;
    for (const WireEntry& e : log)
        if (e.kind == WireEntry::Kind::Control || e.kind == WireEntry::Kind::Bulk) out.push_back(e);
    return out;
}

// A board ready for the upload, the image on disk, the fault armed.
class Matrix : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        board.add();
        image = pattern_bytes(REQUEST_OFFSET + REQUEST_LENGTH, 8);
        board.set_bl2(image, {{REQUEST_LENGTH, REQUEST_OFFSET}});
        path = dir.path() + "/boot image.bin";
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
    }

    // The traffic stops at the faulted transfer: it is the one the step names, it
    // met the fault, and nothing follows it.
    void expect_stopped_at_the_fault() {
        const Case& c = GetParam();
        const auto log = transfers(board.wire());
        ASSERT_EQ(log.size(), c.step.transfer) << vb::to_string(log);
        EXPECT_EQ(log.back().status, c.status()) << vb::to_string(log.back());
        EXPECT_FALSE(board.booted());
    }

    QTemporaryDir dir;
    vb::VirtualBoard board;
    Bytes image;
    QString path;
};

class Flash : public Matrix {};
// Through the window the load's first and last blocks stand for all sixteen.
class Window : public Matrix {};

TEST_P(Flash, EndsWithTheCauseAndSendsNothingMore) {
    const Case& c = GetParam();
    board.inject(c.fault());
    QStringList lines;
    std::string error;
    int code = 0;
    kv::upload::UploadOptions options;
    options.pause = 0ms;

    const auto start = Clock::now();
    try {
        kv::upload::aml_flash(path, kv::uptest::each_line([&](const QString& line) { lines << line; }), options);
        error = "(aml_flash returned)";
    } catch (const kv::usb::Error& e) {
        error = e.what();
        code = e.code();
    } catch (const std::exception& e) {
        error = e.what();
    }
    const auto took = Clock::now() - start;

    EXPECT_LT(took, BOUND);
    EXPECT_NE(error.find(c.cause()), std::string::npos) << error;
    EXPECT_EQ(QString::fromStdString(error).contains(kNotBootRom), c.not_boot_rom()) << error;
    EXPECT_EQ(code, c.usb_code()) << error;
    EXPECT_EQ(lines, all_lines(path).mid(0, c.lines()));
    expect_stopped_at_the_fault();
}

TEST_P(Window, RunReleasesTheLockAndTheNextCheckShowsTheBoard) {
    const Case& c = GetParam();
    // The system's own lsusb and fastboot answer the window's checks.
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", "/usr/bin:/bin");
    auto w = kv::uitest::make_window();
    w->upload_options.pause = 0ms;
    w->fname = path;
    w->check_ready();
    ASSERT_EQ(w->label3->text(), QStringLiteral("Maskrom mode"));
    ASSERT_TRUE(w->button2->isEnabled());
    board.inject(c.fault());
    kv::uitest::StderrCapture err;

    const auto start = Clock::now();
    w->button2->click();
    const auto took = Clock::now() - start;
    const QString stderr_text = err.text();

    EXPECT_LT(took, BOUND);
    EXPECT_FALSE(w->usb_lock);
    EXPECT_TRUE(stderr_text.contains("kv-usb-boot-helper: Run failed: ")) << stderr_text.toStdString();
    EXPECT_TRUE(stderr_text.contains(QString::fromStdString(c.cause()))) << stderr_text.toStdString();
    // The opening line, what the sequence delivered and the cause as standard error
    // has it; no closing line.
    QStringList logged = w->text1->toPlainText().split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(logged.isEmpty());
    const QString failed = logged.takeLast();
    EXPECT_TRUE(failed.startsWith("Run failed: ")) << failed.toStdString();
    EXPECT_EQ(failed.endsWith(kNotBootRom), c.not_boot_rom()) << failed.toStdString();
    EXPECT_TRUE(stderr_text.contains("kv-usb-boot-helper: " + failed + "\n")) << stderr_text.toStdString();
    EXPECT_EQ(logged, QStringList{kv::ui::framing_line("  start run  ")} + all_lines(path).mid(0, c.lines()));
    expect_stopped_at_the_fault();

    // A pulled board is gone; any other stays in view with Run enabled again.
    const bool gone = c.kind == Kind::Unplug;
    const QString mode = gone ? QStringLiteral("Not detected") : QStringLiteral("Maskrom mode");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->label3->text() == mode && w->button2->isEnabled() == !gone; }, 10000))
        << "label: " << w->label3->text().toStdString() << ", Run enabled: " << w->button2->isEnabled();
    // The checks since then only looked for the board: still nothing after the fault.
    expect_stopped_at_the_fault();
    qputenv("PATH", saved_path);
}

std::vector<Case> window_cases() {
    std::vector<Case> out;
    for (const Case& c : cases()) {
        const std::string step = c.step.name;
        if (step.rfind("LoadBlock", 0) != 0 || step == "LoadBlock1" || step == "LoadBlock16") out.push_back(c);
    }
    return out;
}

std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Steps, Flash, ::testing::ValuesIn(cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Steps, Window, ::testing::ValuesIn(window_cases()), case_name);

// ---- one look at the bus while the board comes and goes ----------------------------

struct Mode {
    const char* name;
    vb::DeviceSpec device;
    bool maskrom, fastboot, usbdisk;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

const Mode modes[] = {
    {"BootRom", vb::DeviceSpec{}, true, false, false},
    {"UsbDisk", vb::usb_disk(), false, false, true},
    {"Fastboot", vb::fastboot_mode(), false, true, false},
};

class Discover : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        saved_path_ = qgetenv("PATH");
        qputenv("PATH", "/usr/bin:/bin");  // the real fastboot
    }
    void TearDown() override { qputenv("PATH", saved_path_); }

    // One look at every mode, bounded, that could see them all.
    static Seen look_all() {
        const auto start = Clock::now();
        const kv::board::Found f = kv::board::discover();
        EXPECT_LT(Clock::now() - start, BOUND);
        EXPECT_EQ(f.blind_spots(), QStringList{});
        return seen_in(f);
    }
    static Seen expected(const Mode& m) { return {m.maskrom, m.fastboot, m.usbdisk}; }

    vb::VirtualBoard board;
    QByteArray saved_path_;
};

TEST_P(Discover, FollowsTheBoardThroughEachComingAndGoing) {
    const Mode& mode = GetParam();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int id = board.add(mode.device);
        EXPECT_EQ(look_all(), expected(mode));
        board.unplug(id);
        EXPECT_EQ(look_all(), Seen{});
    }
}

// The board comes and goes between the looks at each mode, at every phase: none may
// throw or hang, and once the bus is still they tell the truth again. The changes fall
// between the looks, not during them: umockdev's bus cannot be changed from a second
// thread while this one starts the tools (its preload then aborts the process).
TEST_P(Discover, NeverFailsWhileTheBoardFlickers) {
    const Mode& mode = GetParam();
    const unsigned looks[] = {kv::board::LOOK_MASKROM, kv::board::LOOK_FASTBOOT, kv::board::LOOK_USBDISK};
    int id = -1;
    for (int round = 0; round < 7; ++round) {  // an odd count of changes per round: every phase
        for (const unsigned look : looks) {
            if (id < 0) {
                id = board.add(mode.device);
            } else {
                board.unplug(id);
                id = -1;
            }
            const auto start = Clock::now();
            EXPECT_NO_THROW(kv::board::discover(look));
            EXPECT_LT(Clock::now() - start, BOUND);
        }
    }
    if (id < 0) board.add(mode.device);
    EXPECT_EQ(look_all(), expected(mode));
}

INSTANTIATE_TEST_SUITE_P(Modes, Discover, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace

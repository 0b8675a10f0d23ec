// One look at the board's modes, as the window and kvboot make it (discover): on the
// emulated bus, the USB scan through the real libusb and the real fastboot as a child
// of the test process (it sees the testbed that the process made); and the fastboot
// listing through a script in the tool's place on PATH.
#include <gtest/gtest.h>

#include "board/discovery.h"
#include "fastboot/fastboot.h"
#include "system/process.h"
#include "tests/support/seen_modes.h"
#include "tests/support/tool_util.h"
#include "tests/support/virtual_board.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>

#include <string>

using namespace kv::board;
using namespace kv::system;
using kv::boardtest::Seen;
using kv::boardtest::seen;
using kv::boardtest::seen_in;
using namespace kv::tooltest;
namespace vb = kv::vboard;

namespace {

class DiscoverOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path_ = qgetenv("PATH");
        // The system's own tools, found the way the program finds them.
        qputenv("PATH", "/usr/bin:/bin");
    }
    void TearDown() override { qputenv("PATH", saved_path_); }

    vb::VirtualBoard board_;  // before the first libusb call
    QByteArray saved_path_;
};

TEST_F(DiscoverOnTheBus, NothingAttached) {
    const Found f = discover();
    EXPECT_EQ(seen_in(f), Seen{});
    // fastboot ran and listed nothing; the scan worked.
    EXPECT_EQ(f.blind_spots(), QStringList{});
    EXPECT_TRUE(f.listed.empty());
    EXPECT_EQ(kv::fastboot::run("devices"), "");
}

TEST_F(DiscoverOnTheBus, BoardInBootRom) {
    board_.add();
    const QString listing = output("/usr/bin/lsusb", {});
    ASSERT_TRUE(listing.contains("1b8e:c003")) << listing.toStdString();

    const Found f = discover();
    EXPECT_EQ(seen_in(f), (Seen{true, false, false})) << f.blind_spots().join('|').toStdString();
    EXPECT_EQ(f.blind_spots(), QStringList{});
    // Finding the boot ROM sends it nothing.
    EXPECT_EQ(vb::to_string(board_.wire()), "");
}

TEST_F(DiscoverOnTheBus, BoardAsUsbDisk) {
    board_.add(vb::usb_disk());
    const Found f = discover();
    EXPECT_EQ(seen_in(f), (Seen{false, false, true})) << f.blind_spots().join('|').toStdString();
}

TEST_F(DiscoverOnTheBus, BoardInFastbootBySerial) {
    struct Case {
        std::string serial;
        bool expected;
    } cases[] = {
        {"AMLG12A-KELMO-VESK", true},  {"1234567890", true},
        {"X12345678901", false},  // the serial as a part of another
        {"AMLG12A-KELMO-VESK X", false},
        {"amlg12a-kelmo-vesk", false}, {"0123456789ABCDEF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        const int id = board_.add(vb::fastboot_mode(c.serial));
        const Found f = discover();
        EXPECT_EQ(seen_in(f), (Seen{false, c.expected, false}));
        EXPECT_EQ(f.fastboot_error, "");
        if (c.expected) {
            ASSERT_EQ(f.boards.size(), 1u);
            EXPECT_EQ(f.boards[0].serial.toStdString(), c.serial);
        }
        board_.unplug(id);
    }
}

TEST_F(DiscoverOnTheBus, AnswersFollowTheBoard) {
    const int rom = board_.add();
    EXPECT_TRUE(seen().maskrom);
    board_.unplug(rom);
    EXPECT_FALSE(seen().maskrom);
    const int disk = board_.add(vb::usb_disk());
    EXPECT_EQ(seen(), (Seen{false, false, true}));
    board_.unplug(disk);
    EXPECT_FALSE(seen().usbdisk);
    board_.add();
    EXPECT_EQ(seen(), (Seen{true, false, false}));
}

// ---- the fastboot listing, through a script on PATH

class DiscoverListing : public ToolsOnPath {};

// Above a limit that ends a tool, how long the end itself may take: generous for a
// loaded machine, yet a limit ten times too long fails.
constexpr qint64 END_MARGIN_MS = 1000;

TEST_F(DiscoverListing, FindsTheBoardsSerialOnly) {
    struct Case {
        const char* what;
        QByteArray out, err;
        int status;
        bool expected;
        std::string why;  // the listing's failure, empty for a clean run
    } cases[] = {
        {"no device", "", "", 0, false, ""},
        {"board's serial", "AMLG12A-KELMO-VESK\tfastboot\n", "", 0, true, ""},
        {"board's other serial", "1234567890\tfastboot\n", "", 0, true, ""},
        // The board's serial within another is another device's.
        {"serial only a part", "XY12345678901\tfastboot\n", "", 0, false, ""},
        {"board's serial and a blank", "AMLG12A-KELMO-VESK X\tfastboot usb:1-2\n", "", 0, false, ""},
        {"another device", "0123456789ABCDEF\tfastboot\n", "", 0, false, ""},
        {"other letter case", "amlg12a-kelmo-vesk\tfastboot\n", "", 0, false, ""},
        {"listed on stderr", "", "1234567890\tfastboot\n", 0, true, ""},
        {"listed, exit status 1", "1234567890\tfastboot\n", "", 1, false,
         "fastboot: exited with status 1: 1234567890\tfastboot"},
        {"listed, invalid UTF-8", "1234567890\tfastboot \xff\n", "", 0, false, "fastboot: output is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_tool(bin_, "fastboot", c.out, c.err, c.status);
        const Found found = discover(LOOK_FASTBOOT);
        EXPECT_EQ(seen_in(found).fastboot, c.expected);
        EXPECT_EQ(found.fastboot_error.toStdString(), c.why);
        EXPECT_FALSE(found.fastboot_missing);
        EXPECT_EQ(read_file(bin_ + "/.fastboot.args"), "[devices][-l]");
    }
}

TEST_F(DiscoverListing, WithoutTheTool) {
    ASSERT_TRUE(QDir().mkpath(bin_ + "/fastboot"));  // only a folder of that name
    for (int i = 0; i < 3; ++i) {
        const Found found = discover(LOOK_FASTBOOT);
        EXPECT_TRUE(found.fastboot_missing);
        EXPECT_TRUE(found.boards.empty());
        EXPECT_EQ(found.blind_spots(), QStringList{"fastboot not found on PATH: fastboot mode cannot be seen"});
    }
}

// The window's look runs the listing under the probe limit: a check holds the window
// no longer.
TEST_F(DiscoverListing, TheWindowsLookCutsOffAHungTool) {
    write_script(bin_, "fastboot", "exec /bin/sleep 120\n");
    QElapsedTimer clock;
    clock.start();
    const Found found = discover(LOOK_FASTBOOT, PROBE_TIMEOUT_MS);
    const qint64 took = clock.elapsed();
    EXPECT_FALSE(seen_in(found).fastboot);
    EXPECT_EQ(found.fastboot_error, QStringLiteral("fastboot: no answer within %1 ms, stopped").arg(PROBE_TIMEOUT_MS));
    EXPECT_GE(took, PROBE_TIMEOUT_MS);
    EXPECT_LT(took, PROBE_TIMEOUT_MS + END_MARGIN_MS);
}

}  // namespace

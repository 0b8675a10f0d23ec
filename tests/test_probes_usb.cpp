// One look at the emulated bus, as the window and kvboot make it (discover): the
// USB scan through the real libusb, and the real fastboot as a child of the test
// process (it sees the testbed that the process made).
#include <gtest/gtest.h>

#include "board/discovery.h"
#include "fastboot/fastboot.h"
#include "system/process.h"
#include "tests/support/seen_modes.h"
#include "tests/support/virtual_board.h"

#include <string>

using namespace kv::board;
using namespace kv::sys;
using kv::boardtest::Seen;
using kv::boardtest::seen;
using kv::boardtest::seen_in;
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
    EXPECT_EQ(kv::fastboot::fastboot("devices"), "");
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

}  // namespace

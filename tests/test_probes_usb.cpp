// The three probes against the emulated bus, with the real lsusb and fastboot as
// children of the test process (they see the testbed that the process made).
#include <gtest/gtest.h>

#include "board/tools.h"
#include "fastboot/fastboot.h"
#include "tests/support/virtual_board.h"

#include <string>

using namespace kv::board;
using namespace kv::sys;
namespace vb = kv::vboard;

namespace {

class ProbesOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        saved_path_ = qgetenv("PATH");
        // The system's own tools, found the way the program finds them.
        qputenv("PATH", "/usr/bin:/bin");
    }
    void TearDown() override { qputenv("PATH", saved_path_); }

    // Each probe, with the failure behind a false answer (empty when the probe ran cleanly).
    struct Answers {
        bool maskrom, fastboot, usbdisk;
        std::string maskrom_why, fastboot_why, usbdisk_why;
    };
    static Answers probe_all() {
        Answers a{};
        QString why;
        a.maskrom = probe_aml_ready(&why);
        a.maskrom_why = why.toStdString();
        a.fastboot = probe_fastboot(&why);
        a.fastboot_why = why.toStdString();
        a.usbdisk = probe_usbdisk(&why);
        a.usbdisk_why = why.toStdString();
        return a;
    }

    vb::VirtualBoard board_;  // before the first libusb call
    QByteArray saved_path_;
};

TEST_F(ProbesOnTheBus, NothingAttached) {
    const Answers a = probe_all();
    EXPECT_FALSE(a.maskrom);
    EXPECT_FALSE(a.fastboot);
    EXPECT_FALSE(a.usbdisk);
    // fastboot ran and listed nothing; lsusb with no device at all exits 1.
    EXPECT_EQ(a.fastboot_why, "");
    EXPECT_EQ(a.usbdisk_why, "lsusb: exited with status 1");
    EXPECT_EQ(kv::fastboot::fastboot("devices"), "");
}

TEST_F(ProbesOnTheBus, BoardInBootRom) {
    board_.add();
    const QString listing = output("/usr/bin/lsusb", {});
    ASSERT_TRUE(listing.contains("1b8e:c003")) << listing.toStdString();

    const Answers a = probe_all();
    EXPECT_TRUE(a.maskrom) << a.maskrom_why;
    EXPECT_FALSE(a.usbdisk) << a.usbdisk_why;
    EXPECT_EQ(a.usbdisk_why, "");
    EXPECT_FALSE(a.fastboot) << a.fastboot_why;
    // Finding the boot ROM sends it nothing.
    EXPECT_EQ(vb::to_string(board_.wire()), "");
}

TEST_F(ProbesOnTheBus, BoardAsUsbDisk) {
    board_.add(vb::usb_disk());
    const Answers a = probe_all();
    EXPECT_TRUE(a.usbdisk) << a.usbdisk_why;
    EXPECT_FALSE(a.maskrom);
    EXPECT_FALSE(a.fastboot) << a.fastboot_why;
}

TEST_F(ProbesOnTheBus, BoardInFastbootBySerial) {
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
        const int id = board_.add(vb::fastboot_mode(c.serial));
        QString why;
        EXPECT_EQ(probe_fastboot(&why), c.expected) << c.serial << ": " << why.toStdString();
        EXPECT_EQ(why, "") << c.serial;
        EXPECT_FALSE(is_usbdisk()) << c.serial;
        EXPECT_FALSE(aml_ready()) << c.serial;
        board_.unplug(id);
    }
}

TEST_F(ProbesOnTheBus, AnswersFollowTheBoard) {
    const int rom = board_.add();
    EXPECT_TRUE(aml_ready());
    board_.unplug(rom);
    EXPECT_FALSE(aml_ready());
    const int disk = board_.add(vb::usb_disk());
    EXPECT_TRUE(is_usbdisk());
    EXPECT_FALSE(aml_ready());
    board_.unplug(disk);
    EXPECT_FALSE(is_usbdisk());
    board_.add();
    EXPECT_TRUE(aml_ready());
}

}  // namespace

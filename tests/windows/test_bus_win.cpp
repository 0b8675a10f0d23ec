// Run by no_driver.sh inside the virtual board's testbed, where Wine's USB driver
// lists the board in Maskrom mode from the emulated bus with no service bound, as
// Windows lists a boot ROM before WinUSB is bound to it. libusb passes such a device
// over; the device list still has it, so the board is told apart from absent. (Wine's
// winusb.dll is stubs only: a board with WinUSB bound cannot be had here.)
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include "board/discovery.h"
#include "bootrom/driver.h"
#include "bootrom/ids.h"
#include "system/paths.h"
#include "tests/support/ui_test_util.h"
using kv::system::set_basedir;

using namespace kv::board;

namespace {

const QString line =
    "the board is in Maskrom mode but has no WinUSB driver, so it cannot be reached: bind WinUSB to USB 1b8e:c003 "
    "once with Zadig, as README.txt says";

class WinBus : public ::testing::Test {
protected:
    // Wine's USB driver lists the bus's devices a moment after its server started.
    static void SetUpTestSuite() {
        const QDeadlineTimer deadline(60000);
        while (kv::usb::unbound_devices(kv::bootrom::ids::ROM_VID, kv::bootrom::ids::ROM_PID).empty() && !deadline.hasExpired())
            QThread::msleep(100);
    }
    void SetUp() override {
        ASSERT_TRUE(QDir(dir_.path()).mkdir("win32"));
        // fastboot.exe lists nothing: Maskrom mode is the one to look at.
        ASSERT_TRUE(QFile::copy(QStringLiteral(KV_STAND_IN), dir_.filePath("win32/fastboot.exe")));
        set_basedir(dir_.path());
    }
    QTemporaryDir dir_;
};

TEST_F(WinBus, TheBootRomWithoutItsDriverIsThereAndNotAbsent) {
    const std::vector<kv::usb::Unbound> rom = kv::usb::unbound_devices(kv::bootrom::ids::ROM_VID, kv::bootrom::ids::ROM_PID);
    ASSERT_EQ(rom.size(), 1u) << "the device list has no boot ROM";
    EXPECT_EQ(rom[0].instance.rfind("USB\\VID_1B8E&PID_C003\\", 0), 0u) << rom[0].instance;
    EXPECT_EQ(rom[0].service, "");
    // A device of other ids that is not on the bus is absent.
    EXPECT_TRUE(kv::usb::unbound_devices(ud_vid, ud_pid).empty());

    const Found found = discover();
    EXPECT_TRUE(found.boards.empty()) << "libusb reached a device with no driver";
    EXPECT_EQ(found.maskrom_unbound, QStringList{QString()});
    EXPECT_EQ(found.blind_spots().join('\n').toStdString(), line.toStdString());
    const Choice run = choose(found, Mode::maskrom);
    EXPECT_EQ(run.outcome, Choice::Outcome::blind);
    EXPECT_TRUE(run.no_driver);
    EXPECT_EQ(run.why.toStdString(), line.toStdString());
    // An Erase is not held up by it: it is about the fastboot listing.
    EXPECT_EQ(choose(found, Mode::fastboot).outcome, Choice::Outcome::no_board);
}

TEST_F(WinBus, TheWindowSaysMaskromModeWithoutTheDriverAndHowToBindIt) {
    auto w = kv::uitest::make_window();
    w->check_ready();
    EXPECT_EQ(w->label3->text().toStdString(), "Maskrom mode, without the WinUSB driver");
    EXPECT_EQ(w->label4->text().toStdString(), "Bind WinUSB to USB 1b8e:c003 once with Zadig, as README.txt says");
    EXPECT_FALSE(w->button2->isEnabled());
    // Run pressed all the same, with a file chosen: the driver is named, not the boot key.
    const QString image = dir_.filePath("image.bin");
    kv::uitest::write_file(image, QByteArray(70000, '\x5a'));
    w->fname = image;
    w->button2->setEnabled(true);
    w->button2->click();
    const QString log = w->text1->toPlainText();
    EXPECT_TRUE(log.contains("Run failed: " + line)) << log.toStdString();
    EXPECT_FALSE(log.contains("boot key")) << log.toStdString();
}

}  // namespace

// The board's state and Erase on Windows, through a stand-in for fastboot.exe in the
// win32\ folder beside the program, as the zip lays it out. Tool output reaches us
// with CR LF line ends, and with CR CR LF where Wine or a tool writes text through a
// file: every listing is read the same with each.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "board/actions.h"
#include "board/discovery.h"
#include "board/erase.h"
#include "system/paths.h"
#include "system/tools.h"
#include "tests/support/seen_modes.h"
using kv::system::set_basedir;
using kv::system::tool_package;

using namespace kv::board;

namespace {

class WinTools : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir(dir_.path()).mkdir("win32"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(KV_STAND_IN), win32("fastboot.exe")));
        set_basedir(dir_.path());
    }
    QString win32(const QString& name) const { return dir_.filePath("win32/" + name); }
    void put(const QString& name, const QByteArray& bytes) {
        QFile f(win32(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray calls(const QString& tool) {
        QFile f(win32(tool + ".calls"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
};

TEST_F(WinTools, TheStateComesFromTheToolBesideTheProgram) {
    struct Case {
        const char* name;
        QByteArray fastboot;
        bool is_fastboot;
    } cases[] = {
        {"nothing listed", "", false},
        {"fastboot CR LF", "AMLG12A-KELMO-VESK\tfastboot\r\n", true},
        {"fastboot CR CR LF", "0123\tfastboot\r\r\nAMLG12A-KELMO-VESK\tfastboot\r\r\n", true},
        {"another device only", "PHONE-1234\tfastboot\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("fastboot.out", c.fastboot);
        const Found found = discover();
        // No USB under Wine: the boot ROM and the USB disk are never there.
        EXPECT_EQ(kv::boardtest::seen_in(found), (kv::boardtest::Seen{false, c.is_fastboot, false}));
        EXPECT_EQ(found.blind_spots().join('|').toStdString(), "");
    }
    // Windows' fastboot may list a device of any interface: the listing runs every time.
    EXPECT_EQ(calls("fastboot"), QByteArray("devices -l\n").repeated(std::size(cases)));
}

// Windows' own advice: where the tool goes and what must go with it, no Debian package.
TEST_F(WinTools, WithoutTheToolTheLineSaysWhereItComesFrom) {
    EXPECT_EQ(missing_fastboot_line(), QString());
    ASSERT_TRUE(QFile::remove(win32("fastboot.exe")));
    EXPECT_EQ(missing_fastboot_line().toStdString(),
              QDir::toNativeSeparators(win32("fastboot.exe")).toStdString() +
                  " not found: fastboot mode cannot be seen; put fastboot.exe from Android's platform tools for "
                  "Windows into win32\\ beside the program, with its DLLs (AdbWinApi.dll, AdbWinUsbApi.dll)");
    EXPECT_EQ(tool_package("fastboot").toStdString(), "");
    const Found found = discover();
    ASSERT_TRUE(found.fastboot_missing);
    EXPECT_EQ(found.blind_spots(), QStringList{missing_fastboot_line()});
}

// fastboot on Windows tells no port, so boards in fastboot mode cannot be told apart:
// two are refused with nothing sent; one is the board.
TEST_F(WinTools, BoardsWithNoPortAreOneEachAndNeverChosenAmongSeveral) {
    struct Case {
        const char* name;
        QByteArray listed;
        Choice::Outcome outcome;
        bool untold;
    } cases[] = {
        {"one", "AMLG12A-KELMO-VESK\tfastboot\r\n", Choice::Outcome::chosen, true},
        {"two", "AMLG12A-KELMO-VESK\tfastboot\r\nAMLG12A-KELMO-VESK\tfastboot\r\n", Choice::Outcome::several, true},
        {"two, and a phone", "AMLG12A-KELMO-VESK\tfastboot\r\nPHONE\tfastboot\r\nAMLG12A-KELMO-VESK\tfastboot\r\n",
         Choice::Outcome::several, true},
        {"two with their ports", "AMLG12A-KELMO-VESK fastboot usb:1-2\r\nAMLG12A-KELMO-VESK fastboot usb:1-3\r\n",
         Choice::Outcome::several, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("fastboot.out", c.listed);
        const Choice choice = choose_for_erase();
        EXPECT_EQ(choice.outcome, c.outcome) << choice.why.toStdString();
        const std::vector<Board> boards =
            choice.outcome == Choice::Outcome::chosen ? std::vector<Board>{choice.board} : choice.boards;
        EXPECT_EQ(port_untold(boards), c.untold);
    }
}

TEST_F(WinTools, EraseSendsEveryCommandToTheBoardThroughTheStandIn) {
    put("fastboot.out", "AMLG12A-KELMO-VESK\tfastboot\r\r\n");
    put("fastboot.fail", "erase bootloader-boot1\n");
    const Choice choice = choose_for_erase();
    ASSERT_EQ(choice.outcome, Choice::Outcome::chosen) << choice.why.toStdString();
    // No port on Windows: the serial is the address.
    ASSERT_EQ(choice.board.serial, QStringLiteral("AMLG12A-KELMO-VESK"));
    ASSERT_EQ(choice.board.port, QString());
    QStringList failed;
    int steps = 0;
    const EraseEnd end = erase_board(choice.board, [&](const EraseEvent& e) {
        if (std::holds_alternative<erase_event::Report>(e)) ++steps;
        if (const auto* f = std::get_if<erase_event::Failed>(&e)) {
            ++steps;
            failed << f->command + QStringLiteral(": ") + f->cause;
        }
    });
    EXPECT_FALSE(end.gone) << lines_of(*end.gone).join(' ').toStdString();
    EXPECT_EQ(steps, erase_commands.size());
    ASSERT_EQ(failed.size(), 1) << failed.join('\n').toStdString();
    EXPECT_TRUE(failed[0].startsWith("erase bootloader-boot1: ")) << failed[0].toStdString();
    EXPECT_TRUE(failed[0].contains("FAILED (remote: 'refused')")) << failed[0].toStdString();
    QByteArray sent;
    for (const QString& cmd : erase_commands) sent += "-s AMLG12A-KELMO-VESK " + cmd.toUtf8() + "\n";
    QByteArray erase_calls;
    for (const QByteArray& line : calls("fastboot").split('\n'))
        if (line.startsWith("-s ")) erase_calls += line + "\n";
    EXPECT_EQ(erase_calls, sent);
}

}  // namespace

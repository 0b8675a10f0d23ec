// The Erase through a fastboot script on PATH: each command told as it goes, and the
// board looked for again between them; and the lines of its events, word for word,
// as kvboot prints them and the window's log shows them.
#include <gtest/gtest.h>

#include "board/discovery.h"
#include "board/erase.h"
#include "tests/support/tool_util.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace kv::board;
using namespace kv::tooltest;
namespace er = kv::board::erase_event;

class Erase : public ToolsOnPath {};

// Each command is told before it goes out and after it came back, a refused one
// as a failure; once the board has gone the commands left are told, not sent.
TEST_F(Erase, TellsEachCommandAsItGoes) {
    namespace e = erase_event;
    write_script(bin_, "fastboot",
                 "case \"$*\" in *'erase bootloader') echo \"FAILED (remote: 'refused')\" >&2; exit 1;; esac\n"
                 "echo \"OKAY $3 $4\"\n");
    int looked = 0;
    std::vector<EraseEvent> events;
    const EraseEnd end = erase_device(
        "usb:1-4",
        [&](QString& why) {
            why = "gone before the fifth";
            return ++looked < 4;
        },
        [&](const EraseEvent& ev) { events.push_back(ev); });
    auto sent = [](const QString& cmd) { return e::Sent{cmd, QStringList{"-s", "usb:1-4"} + cmd.split(' ')}; };
    const std::vector<EraseEvent> want = {
        sent("flashing unlock"),
        e::Report{"flashing unlock", "OKAY flashing unlock"},
        sent("flashing unlock_critical"),
        e::Report{"flashing unlock_critical", "OKAY flashing unlock_critical"},
        sent("erase bootloader"),
        e::Failed{"erase bootloader", "fastboot: exited with status 1: FAILED (remote: 'refused')"},
        sent("erase bootloader-boot0"),
        e::Report{"erase bootloader-boot0", "OKAY erase bootloader-boot0"},
        e::Gone{"gone before the fifth", {"erase bootloader-boot1", "oem store init 3", "reboot"}},
    };
    EXPECT_EQ(events.size(), want.size());
    for (size_t i = 0; i < std::min(events.size(), want.size()); ++i)
        EXPECT_TRUE(events[i] == want[i]) << i << ": " << lines_of(events[i]).join('|').toStdString();
    EXPECT_EQ(looked, 4);
    EXPECT_EQ(end.failed, 1);
    ASSERT_TRUE(end.gone);
    EXPECT_TRUE(*end.gone == std::get<e::Gone>(want.back()));

    // The last command that gets no answer within its limit is a failure like any
    // other: no command is left that the board's going could keep from it.
    write_script(bin_, "fastboot", "case \"$*\" in *reboot) exec /bin/sleep 120;; esac\necho OKAY\n");
    events.clear();
    const EraseEnd hung = erase_device(
        "usb:1-4", [](QString&) { return true; }, [&](const EraseEvent& ev) { events.push_back(ev); }, 2000,
        std::chrono::milliseconds(0));
    EXPECT_EQ(hung.failed, 1);
    EXPECT_FALSE(hung.gone);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back() == EraseEvent(e::Failed{"reboot", "fastboot: no answer within 2000 ms, stopped"}))
        << lines_of(events.back()).join('|').toStdString();
}

// Between erase commands the board is looked for again: a board serial at its port,
// or, where the tool tells no port, its serial on exactly one device.
TEST_F(Erase, StillThereMeansTheBoardAloneAtItsAddress) {
    const Board at_port{Mode::fastboot, "1-4", "AMLG12A-KELMO-VESK"};
    const Board no_port{Mode::fastboot, "", "1234567890"};
    const struct {
        const char* what;
        Board board;
        QByteArray listing;
        bool there;
        const char* why;  // in why when not there
    } cases[] = {
        {"at its port", at_port, "AMLG12A-KELMO-VESK fastboot usb:1-4\n", true, ""},
        {"at another port", at_port, "AMLG12A-KELMO-VESK fastboot usb:1-5\n", false,
         "no longer lists a board at port 1-4"},
        {"two lines at its port", at_port, "AMLG12A-KELMO-VESK fastboot usb:1-4\nZY22 fastboot usb:1-4\n", false,
         "cannot be named alone: fastboot lists 2 devices at port 1-4"},
        {"its serial once", no_port, "1234567890 fastboot\n", true, ""},
        {"its serial beside a phone", no_port, "1234567890 fastboot\nZY22BYSTND fastboot\n", true, ""},
        {"its serial twice", no_port, "1234567890 fastboot\n1234567890 fastboot\n", false,
         "cannot be named alone: fastboot lists 2 devices with the serial 1234567890"},
        {"only the other serial", no_port, "AMLG12A-KELMO-VESK fastboot\n", false, "no longer lists 1234567890"},
        {"nothing listed", no_port, "", false, "no longer lists 1234567890"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_tool(bin_, "fastboot", c.listing);
        QString why;
        EXPECT_EQ(still_there(c.board, why), c.there) << why.toStdString();
        EXPECT_TRUE(why.contains(QString::fromUtf8(c.why))) << why.toStdString();
    }
}

TEST(ProgressLines, OfTheErase) {
    struct Row {
        const char* what;
        kv::board::EraseEvent event;
        QStringList lines;
    };
    const Row rows[] = {
        {"sent",
         er::Sent{"flashing unlock", {"-s", "usb:1-4.2", "flashing", "unlock"}},
         {"fastboot -s usb:1-4.2 flashing unlock"}},
        // The tool's own lines, each as it printed it; a last line break leaves an
        // empty line after it, as the log shows it.
        {"report",
         er::Report{"reboot", "Rebooting\r\nFinished. Total time: 0.051s\n"},
         {"Rebooting\r", "Finished. Total time: 0.051s", ""}},
        {"report, nothing", er::Report{"reboot", ""}, {""}},
        {"failed",
         er::Failed{"erase bootloader", "fastboot failed: FAILED (remote: 'refused')"},
         {"fastboot erase bootloader failed: fastboot failed: FAILED (remote: 'refused')"}},
        {"gone",
         er::Gone{"the board has gone: fastboot no longer lists a board at port 1-4", {"oem store init 3", "reboot"}},
         {"the board has gone: fastboot no longer lists a board at port 1-4; not sent: oem store init 3, reboot"}},
    };
    for (const Row& r : rows) EXPECT_EQ(lines_of(r.event), r.lines) << r.what;
}

}  // namespace

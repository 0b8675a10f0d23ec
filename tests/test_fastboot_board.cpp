// The board in fastboot mode and its life cycle, driven by the real fastboot tool and
// the real upload sequence: what the Erase tests rely on.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <string>
#include <thread>
#include <vector>

#include "upload/upload.h"
#include "board/discovery.h"
#include "board/erase.h"
#include "bootrom/usb.h"
#include "tests/support/seen_modes.h"
#include "tests/support/virtual_board.h"
#include "tests/support/upload_lines.h"

using namespace kv::vboard;

namespace {

// What one run of the tool left behind. The status keeps its -1 when the tool crashed, was killed
// or did not start, so a test that expects 0 or 1 fails in all these cases.
struct ToolRun {
    int status = -1;   // -1: did not end by itself
    std::string text;  // stdout and stderr
};

// The caller owns the process and hands it to finish(), which deletes it. A start that fails is
// not noticed here; it shows up there as status -1. The null device as standard input keeps the
// tool from waiting for someone to type.
QProcess* start_fastboot(const QStringList& args) {
    auto* p = new QProcess;
    p->setProgram(QStringLiteral("/usr/bin/fastboot"));
    p->setArguments(args);
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->setStandardInputFile(QProcess::nullDevice());
    p->start();
    return p;
}

ToolRun finish(QProcess* p, int ms = 20000) {
    ToolRun r;
    // waitForFinished() also returns false for a process whose end was already seen, so p must not
    // have been waited for to its end before. After a timeout the tool is killed and waited for
    // again, so that the delete below does not meet a running process.
    if (p->waitForFinished(ms) && p->exitStatus() == QProcess::NormalExit)
        r.status = p->exitCode();
    else
        p->kill(), p->waitForFinished(5000);
    // Read on both paths: the output of a killed tool still serves as the failure message.
    r.text = p->readAll().toStdString();
    delete p;
    return r;
}

ToolRun fastboot(const QStringList& args) { return finish(start_fastboot(args)); }

// -s picks the board by its serial, so a second fastboot device on the bus is left alone.
ToolRun to_board(QStringList args) { return fastboot(QStringList{"-s", FASTBOOT_SERIAL} + args); }

// The commands the board got, without the queries the tool makes of its own accord.
std::vector<std::string> sent(const VirtualBoard& vb, int id = 0) {
    std::vector<std::string> out;
    // rfind(prefix, 0) matches at the start only. "getvar:version" would be dropped, while
    // "erase:bootloader" stays, and so does "getvar:product", which the tests send themselves.
    for (const auto& c : vb.fastboot_commands(id))
        if (c.text.rfind("getvar:", 0) != 0 || c.text == "getvar:product") out.push_back(c.text);
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// libusb learns of a device that came or went through a uevent, a little later.
template <class F>
bool eventually(F f) {
    // Tries f about every 20 ms for some two seconds, so f must bear being called many times.
    for (int i = 0; i < 100; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more try, since the loop ends with a sleep.
    return f();
}

// ---- the protocol as the tool speaks it ----

TEST(FastbootBoard, AnswersTheToolsCommands) {
    struct Case {
        const char* name;
        QStringList args;
        std::vector<FastbootFault> faults;
        int status;
        std::string text;  // a part of the tool's report
        std::vector<std::string> sent;
    };
    // A board just added is locked, so an erase with no unlock before it is refused. A refusal
    // reaches the caller as exit status 1 with the board's words after "remote:".
    const std::vector<Case> cases = {
        {"getvar", {"getvar", "product"}, {}, 0, "product: vesk", {"getvar:product"}},
        {"INFO lines come before OKAY",
         {"oem", "store", "init", "3"},
         {},
         0,
         "(bootloader) store init: the store is set up again\nOKAY",
         {"oem store init 3"}},
        {"locked", {"erase", "bootloader"}, {}, 1, "FAILED (remote: 'the device is locked')", {"erase:bootloader"}},
        {"FAIL on demand",
         {"flashing", "unlock"},
         {fastboot_fail("flashing unlock", "not today")},
         1,
         "FAILED (remote: 'not today')",
         {"flashing unlock"}},
        {"unknown", {"oem", "frobnicate"}, {}, 1, "FAILED (remote: 'unknown command')", {"oem frobnicate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, so that neither an unlock nor an injected fault carries over
        // to the next.
        VirtualBoard vb;
        vb.add(fastboot_mode());
        for (const auto& f : c.faults) vb.inject(f);
        const ToolRun r = to_board(c.args);
        EXPECT_EQ(r.status, c.status) << r.text;
        EXPECT_TRUE(contains(r.text, c.text)) << r.text;
        // The whole list is compared, so a command too many fails as well as a missing one.
        EXPECT_EQ(sent(vb), c.sent);
        EXPECT_EQ(vb.error(), "");
    }
}

TEST(FastbootBoard, RecordsEachCommandWithItsTime) {
    VirtualBoard vb;
    vb.add(fastboot_mode());
    ASSERT_EQ(to_board({"getvar", "product"}).status, 0);
    ASSERT_EQ(to_board({"flashing", "unlock"}).status, 0);
    const auto all = vb.fastboot_commands();
    // front() and back() need a filled list. It is "at least two" because the tool may add queries
    // of its own.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front().text, "getvar:product");
    EXPECT_EQ(all.back().text, "flashing unlock");
    // Equal times are allowed: two commands may fall on the same tick.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].at, all[i].at);
    EXPECT_GT(all.front().at, 0);
}

// ---- reboot and the board's life ----

TEST(FastbootBoard, RebootBringsItBackAsItsStoreSays) {
    struct Case {
        const char* name;
        std::vector<FastbootFault> faults;
        DeviceSpec::Mode after;
    };
    const std::vector<Case> cases = {
        {"all three boot-loader copies erased", {}, DeviceSpec::Mode::BootRom},
        {"one copy left", {fastboot_fail("erase:bootloader-boot1", "write protected")}, DeviceSpec::Mode::Fastboot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard vb;
        vb.add(fastboot_mode());
        for (const auto& f : c.faults) vb.inject(f);
        const uint8_t before = vb.devnum();
        for (const QString& cmd : kv::board::erase_commands) to_board(cmd.split(' '));
        EXPECT_EQ(sent(vb), ERASE_AS_RECEIVED);
        ASSERT_TRUE(vb.wait_for(c.after, 5000));
        EXPECT_NE(vb.devnum(), before);  // enumerated anew
        const ToolRun listed = fastboot({"devices"});
        EXPECT_EQ(contains(listed.text, FASTBOOT_SERIAL), c.after == DeviceSpec::Mode::Fastboot) << listed.text;
        const bool rom = c.after == DeviceSpec::Mode::BootRom;
        EXPECT_TRUE(eventually([&] { return kv::boardtest::seen(kv::board::LOOK_MASKROM).maskrom == rom; }));
    }
}

TEST(FastbootBoard, UnplugAfterACommandAnswersItThenGoes) {
    VirtualBoard vb;
    vb.add(fastboot_mode());
    vb.inject(fastboot_unplug_after("flashing unlock"));
    const ToolRun r = to_board({"flashing", "unlock"});
    // The answer gets through before the board goes, so the tool still reports success.
    EXPECT_EQ(r.status, 0) << r.text;
    ASSERT_TRUE(vb.wait_for(std::nullopt, 5000));
    // Empty only if no other fastboot device is attached to the machine that runs the test.
    EXPECT_EQ(fastboot({"devices"}).text, "");
}

TEST(FastbootBoard, ACommandNeverAnsweredHoldsTheToolUntilTheBoardGoes) {
    VirtualBoard vb;
    vb.add(fastboot_mode());
    vb.inject(fastboot_no_answer("flashing unlock"));
    // Not to_board(), which would block until the tool ends; here the test has to act while it
    // hangs.
    QProcess* p = start_fastboot({"-s", FASTBOOT_SERIAL, "flashing", "unlock"});
    // The short wait doubles as the pause between looks, up to about ten seconds in all.
    for (int i = 0; i < 1000 && sent(vb).empty(); ++i) p->waitForFinished(10);
    ASSERT_EQ(sent(vb), std::vector<std::string>{"flashing unlock"});
    EXPECT_EQ(p->state(), QProcess::Running);
    vb.unplug();
    const ToolRun r = finish(p);
    // 1 and not -1: losing the device made the tool end by itself, before finish() had to kill it.
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_TRUE(contains(r.text, "No such device")) << r.text;
}

// ---- a second fastboot device on the bus ----

TEST(FastbootBoard, TheBystanderGetsOnlyWhatIsAddressedToIt) {
    VirtualBoard vb;
    const int other = vb.add(bystander());  // plugged in first
    const int board = vb.add(fastboot_mode());
    const ToolRun listed = fastboot({"devices"});
    EXPECT_TRUE(contains(listed.text, BYSTANDER_SERIAL)) << listed.text;
    EXPECT_TRUE(contains(listed.text, FASTBOOT_SERIAL)) << listed.text;

    EXPECT_EQ(to_board({"getvar", "product"}).status, 0);
    EXPECT_EQ(sent(vb, board), std::vector<std::string>{"getvar:product"});
    // The wire record is checked, not just the commands, so even the listing above must have left
    // no traffic with the bystander.
    EXPECT_TRUE(vb.wire(other).empty()) << to_string(vb.wire(other));

    // Without -s the tool takes the device it lists first: the order of the sysfs
    // directory, not the order in which they were plugged in.
    const size_t board_had = vb.fastboot_commands(board).size();
    EXPECT_EQ(fastboot({"getvar", "product"}).status, 0);
    // The listing begins with the serial of its first device, which tells where the next command
    // goes.
    const bool bystander_first = listed.text.rfind(BYSTANDER_SERIAL, 0) == 0;
    EXPECT_EQ(vb.fastboot_commands(other).size(), bystander_first ? 1u : 0u);
    // Counted from board_had, as the board already holds the earlier query. If the bystander is
    // listed first it gets the one command and this count stays; otherwise it grows by one.
    EXPECT_EQ(vb.fastboot_commands(board).size(), board_had + (bystander_first ? 0 : 1));
}

// ---- BL2 served to its end ----

TEST(FastbootBoard, AfterBl2TheBoardEndsAsItsLifeSays) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const kv::Bytes image = pattern_bytes(65536 + 4096, 1);
    const QString path = dir.path() + "/boot.bin";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
    }
    using A = DeviceSpec::AfterBoot;
    struct Case {
        A after;
        std::optional<DeviceSpec::Mode> mode;  // nullopt: gone
        bool rom, fastboot, usbdisk;           // the modes one look sees
    };
    const std::vector<Case> cases = {
        {A::Fastboot, DeviceSpec::Mode::Fastboot, false, true, false},
        {A::UsbDisk, DeviceSpec::Mode::UsbDisk, false, false, true},
        {A::Gone, std::nullopt, false, false, false},
        {A::Stay, DeviceSpec::Mode::BootRom, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.after));
        VirtualBoard vb;
        DeviceSpec spec;
        spec.after_boot = c.after;
        vb.add(spec);
        vb.set_bl2(image, {{4096, 65536}});
        kv::upload::UploadOptions opts;
        opts.pause = std::chrono::milliseconds(0);
        QStringList lines;
        kv::upload::aml_flash(path, kv::uptest::each_line([&](const QString& l) { lines << l; }), opts);
        EXPECT_EQ(lines.last(), "[BL2 END]");
        EXPECT_EQ(vb.boots(), 1u);
        if (c.after != A::Stay) {
            ASSERT_TRUE(vb.wait_for(std::nullopt, 5000));
        }
        ASSERT_TRUE(vb.wait_for(c.mode, 5000));
        const kv::boardtest::Seen want{c.rom, c.fastboot, c.usbdisk};
        eventually([&] { return kv::boardtest::seen() == want; });
        EXPECT_EQ(kv::boardtest::seen(), want);
    }
}

}  // namespace

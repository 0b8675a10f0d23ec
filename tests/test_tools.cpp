// The tool runner, the PATH search and the fastboot listing as discover reads it,
// against real child processes: small shell scripts written into a temporary folder and put on PATH.
#include <gtest/gtest.h>

#include "board/discovery.h"
#include "board/erase.h"
#include "fastboot/fastboot.h"
#include "system/paths.h"
#include "tests/support/seen_modes.h"
#include "tests/support/tool_util.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

using namespace kv::board;
using namespace kv::sys;
using kv::boardtest::seen_in;
using namespace kv::tooltest;

namespace {

// A folder name that a shell would split, expand or run things from.
const QString kNastyName = QStringLiteral("a b;$(touch pwned)&|'\"*`x` <>");

// A shell script; it finds its data files beside itself through $0, so the folder
// may have any name.
void write_script(const QString& dir, const QString& name, const QByteArray& body, QFile::Permissions perms = EXEC) {
    write_file(dir + "/" + name, "#!/bin/sh\n" + body, perms);
}

// A tool that records its arguments, prints the given bytes to stdout and stderr
// and exits with the given status. Shell builtins only: each child process would be
// one more start to fit into the window's check's 500 ms on a loaded machine.
void write_tool(const QString& dir, const QString& name, const QByteArray& out, const QByteArray& err = {},
                int status = 0) {
    const auto octal = [](const QByteArray& bytes) {  // printf's escapes, byte for byte
        QByteArray r;
        for (const char c : bytes) r += "\\" + QByteArray::number(uchar(c), 8).rightJustified(3, '0');
        return r;
    };
    write_script(dir, name,
                 "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"${0%/*}/." + name.toUtf8() +
                     ".args\"\n"
                     "printf '" + octal(out) + "'\n"
                     "printf '" + octal(err) + "' >&2\n"
                     "exit " + QByteArray::number(status) + "\n");
}

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        saved_path_ = qgetenv("PATH");
        had_path_ = qEnvironmentVariableIsSet("PATH");
        saved_cwd_ = QDir::currentPath();
        bin_ = mkdir("bin");
        set_path(bin_);
    }
    void TearDown() override {
        if (had_path_)
            qputenv("PATH", saved_path_);
        else
            qunsetenv("PATH");
        QDir::setCurrent(saved_cwd_);
    }
    QString mkdir(const QString& name) {
        const QString p = tmp_.path() + "/" + name;
        EXPECT_TRUE(QDir().mkpath(p)) << p.toStdString();
        return p;
    }
    static void set_path(const QString& path) { qputenv("PATH", path.toLocal8Bit()); }

    QTemporaryDir tmp_;
    QString bin_;
    QByteArray saved_path_;
    bool had_path_ = false;
    QString saved_cwd_;
};

// ---- basedir and get_path

TEST_F(Tools, BasedirIsAbsoluteAndJoinedWithoutNormalising) {
    set_basedir(QStringLiteral("/opt/kv"));
    EXPECT_EQ(basedir(), "/opt/kv");
    EXPECT_EQ(get_path("win32/fastboot.exe"), "/opt/kv/win32/fastboot.exe");
    EXPECT_EQ(get_path("../kelmo.png"), "/opt/kv/../kelmo.png");

    ASSERT_TRUE(QDir::setCurrent(tmp_.path()));
    set_basedir(QStringLiteral("rel/dir"));
    EXPECT_EQ(basedir(), QDir(tmp_.path()).absolutePath() + "/rel/dir");
    EXPECT_TRUE(QFileInfo(basedir()).isAbsolute());
}

TEST_F(Tools, ToolUnderABasedirWithShellCharactersRuns) {
    const QString dir = mkdir(kNastyName);
    ASSERT_TRUE(QDir::setCurrent(dir));
    set_basedir(dir);
    write_tool(dir, "tool", "ran\n");
    EXPECT_EQ(output(get_path("tool"), {"x"}), "ran\n");
    EXPECT_EQ(read_file(dir + "/.tool.args"), "[x]");
    EXPECT_FALSE(QFile::exists(dir + "/pwned"));
}

// ---- output

TEST_F(Tools, OutputPassesArgumentsApartAndReturnsTextUnchanged) {
    write_tool(bin_, "tool", "\xEF\xBB\xBF  lead\tñ\r\nmid\n\n");
    const QString text = output(bin_ + "/tool", {"a b", "$(echo x)", "*", "", "'\""});
    // The byte-order mark too: fromUtf8 would drop it, the tool's text keeps it.
    EXPECT_EQ(text, QChar(0xFEFF) + QString::fromUtf8("  lead\tñ\r\nmid\n\n"));
    EXPECT_EQ(read_file(bin_ + "/.tool.args"), "[a b][$(echo x)][*][]['\"]");
}

TEST_F(Tools, OutputMergesOrDropsStandardError) {
    write_script(bin_, "tool", "printf a; printf b >&2; printf c; printf d >&2\n");
    EXPECT_EQ(output(bin_ + "/tool", {}, true), "abcd");
    EXPECT_EQ(output(bin_ + "/tool", {}, false), "ac");
}

TEST_F(Tools, OutputGivesTheToolNullStandardInput) {
    // With an open pipe or the test's own stdin, cat would wait for input until cut off.
    write_script(bin_, "tool", "exec /bin/cat\n");
    EXPECT_EQ(output(bin_ + "/tool", {}, false, 20000), "");
}

TEST_F(Tools, OutputFailuresNameTheToolAndTheCause) {
    struct Case {
        const char* what;
        QByteArray body;
        QFile::Permissions perms;
        std::string message;
    } cases[] = {
        {"exit status", "printf '1234567890\\n'; exit 1\n", EXEC, "tool: exited with status 1"},
        {"high exit status", "exit 255\n", EXEC, "tool: exited with status 255"},
        {"crash", "kill -SEGV $$\n", EXEC, "tool: crashed"},
        {"invalid byte", "printf 'ok \\377 ok'\n", EXEC, "tool: output is not valid UTF-8"},
        {"overlong form", "printf '\\300\\200'\n", EXEC, "tool: output is not valid UTF-8"},
        {"encoded surrogate", "printf '\\355\\240\\200'\n", EXEC, "tool: output is not valid UTF-8"},
        {"cut off at the end", "printf 'ok \\342\\202'\n", EXEC, "tool: output is not valid UTF-8"},
        {"not executable", "printf hi\n", PLAIN, "tool: cannot start"},
    };
    for (const Case& c : cases) {
        write_script(bin_, "tool", c.body, c.perms);
        const std::string msg = message_of([&] { output(bin_ + "/tool", {}); });
        EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << c.what << ": " << msg;
    }
    const std::string missing = message_of([&] { output(bin_ + "/absent", {}); });
    EXPECT_EQ(missing.rfind("absent: cannot start", 0), 0u) << missing;
}

// Above a limit that ends a tool, how long the end itself may take: generous for a
// loaded machine, yet a limit ten times too long fails.
constexpr qint64 END_MARGIN_MS = 1000;

TEST_F(Tools, HungToolIsStoppedAndReaped) {
    write_script(bin_, "tool", "echo $$ > \"${0%/*}/.pid\"\nexec /bin/sleep 120\n");
    QElapsedTimer clock;
    clock.start();
    const std::string msg = message_of([&] { output(bin_ + "/tool", {}, false, 300); });
    const qint64 took = clock.elapsed();
    EXPECT_EQ(msg, "tool: no answer within 300 ms, stopped");
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 300 + END_MARGIN_MS);

    bool ok = false;
    const pid_t pid = read_file(bin_ + "/.pid").trimmed().toInt(&ok);
    ASSERT_TRUE(ok);
    // Reaped, not left as a zombie: the pid is gone.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// ---- fastboot

TEST_F(Tools, FastbootTrimsTheReportAndMergesStandardError) {
    write_tool(bin_, "fastboot", " \t\r\n1234567890\tfastboot\r\n  inner\n", "OKAY [  0.010s]\n\n");
    EXPECT_EQ(kv::fastboot::fastboot("devices"), "1234567890\tfastboot\r\n  inner\nOKAY [  0.010s]");
    EXPECT_EQ(read_file(bin_ + "/.fastboot.args"), "[devices]");

    kv::fastboot::fastboot("oem store  init 3");
    EXPECT_EQ(read_file(bin_ + "/.fastboot.args"), "[oem][store][init][3]");
}

TEST_F(Tools, FastbootIsLookedUpAtEveryCall) {
    const QString other = mkdir(kNastyName);
    write_tool(bin_, "fastboot", "one");
    write_tool(other, "fastboot", "two");
    EXPECT_EQ(kv::fastboot::fastboot("devices"), "one");
    set_path(other + ":" + bin_);
    EXPECT_EQ(kv::fastboot::fastboot("devices"), "two");
    ASSERT_TRUE(QFile::remove(other + "/fastboot"));
    EXPECT_EQ(kv::fastboot::fastboot("devices"), "one");
    ASSERT_TRUE(QFile::remove(bin_ + "/fastboot"));
    EXPECT_EQ(message_of([] { kv::fastboot::fastboot("devices"); }), "fastboot: not found on PATH");
}

// The cause carries the line that tells: the device's refusal where fastboot reports
// one, which is not its last line, else the last line it printed.
TEST_F(Tools, FastbootFailureReachesTheCaller) {
    const struct {
        const char* printed;
        const char* message;
    } cases[] = {
        {"", "fastboot: exited with status 1"},
        {"FAILED (remote: 'unknown command')\n", "fastboot: exited with status 1: FAILED (remote: 'unknown command')"},
        {"Erasing 'bootloader'    FAILED (remote: 'the device is locked')\nfastboot: error: Command failed\n\n",
         "fastboot: exited with status 1: FAILED (remote: 'the device is locked')"},
        {"< waiting >\nfastboot: usage: no command\n", "fastboot: exited with status 1: fastboot: usage: no command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        write_tool(bin_, "fastboot", "", c.printed, 1);
        EXPECT_EQ(message_of([] { kv::fastboot::fastboot("erase bootloader"); }), c.message);
    }
}

// Each command is told before it goes out and after it came back, a refused one
// as a failure; once the board has gone the commands left are told, not sent.
TEST_F(Tools, EraseTellsEachCommandAsItGoes) {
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
TEST_F(Tools, StillThereMeansTheBoardAloneAtItsAddress) {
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

// ---- the fastboot listing as discover reads it

TEST_F(Tools, DiscoverFindsTheBoardsSerialOnly) {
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

TEST_F(Tools, DiscoverWithoutTheTool) {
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
TEST_F(Tools, TheWindowsLookCutsOffAHungTool) {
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

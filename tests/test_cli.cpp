// kvboot as a user runs it: a real child process, its output and its exit status.
// The tools it starts are small scripts on a PATH of the test's own, or the real
// ones; the board is the virtual board, whose emulated bus the child inherits.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/virtual_board.h"

namespace {

using kv::Bytes;
using namespace kv::vboard;

struct Result {
    int code = -1;
    QString out;
    QString err;
    QByteArray raw_out;  // as written, for binary output
};

std::string show(const Result& r) {
    return "exit " + std::to_string(r.code) + "\n--- stdout:\n" + r.out.toStdString() + "--- stderr:\n" +
           r.err.toStdString();
}

class Cli : public ::testing::Test {
protected:
    // Every test has a bus of its own, empty unless it adds the board, so that no
    // child ever sees the machine's real USB devices.
    void SetUp() override {
        ASSERT_TRUE(bin_.isValid());
        ASSERT_TRUE(work_.isValid());
        board_.emplace();
    }
    void TearDown() override { board_.reset(); }

    VirtualBoard& board() { return *board_; }
    VirtualBoard& fresh_board() {
        board_.reset();
        return board_.emplace();
    }

    // The machine's own tool on kvboot's PATH.
    void real_tool(const QString& name) {
        QFile::remove(bin_.filePath(name));
        ASSERT_TRUE(QFile::link("/usr/bin/" + name, bin_.filePath(name)));
    }

    QString write_file(const QString& name, const Bytes& data) {
        QFile f(work_.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
        return f.fileName();
    }
    Bytes read_file(const QString& name) {
        QFile f(work_.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) return {};
        const QByteArray b = f.readAll();
        return Bytes(b.begin(), b.end());
    }

    // A tool on kvboot's PATH; the PATH holds nothing else, so the machine's own
    // fastboot and lsusb stay out of the way unless a test links them in.
    void tool(const QString& name, const QString& body) {
        QFile f(bin_.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // A fastboot that lists `devices_text`, logs every call's arguments to fastboot.log
    // and answers each other command with "OKAY <command>".
    void fastboot_tool(const QString& devices_text, const QString& extra_cases = {}) {
        tool("fastboot", QString("echo \"$*\" >> '%1'\n"
                                 "case \"$*\" in\n"
                                 "  devices) printf '%2' ;;\n"
                                 "%3"
                                 "  *) echo \"OKAY $*\" ;;\n"
                                 "esac")
                             .arg(log_path(), devices_text, extra_cases));
    }

    QString log_path() const { return work_.filePath("fastboot.log"); }
    QStringList fastboot_log() const {
        QFile f(log_path());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    void start(QProcess& p, const QStringList& args, const std::map<QString, QString>& env = {}) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("PATH", bin_.path());
        for (const auto& [k, v] : env) e.insert(k, v);
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(work_.path());
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(KVBOOT_PATH, args);
    }

    // `tick` runs every 50 ms while the child runs.
    Result finish(QProcess& p, const QStringList& args, const std::function<void()>& tick = {}) {
        Result r;
        QElapsedTimer clock;
        clock.start();
        while (!p.waitForFinished(50)) {
            if (tick) tick();
            if (p.state() == QProcess::NotRunning) break;
            if (clock.elapsed() > limit_ms_) {
                p.kill();
                p.waitForFinished(5000);
                ADD_FAILURE() << "kvboot " << args.join(' ').toStdString() << " did not end within "
                              << limit_ms_ / 1000 << " s";
                return r;
            }
        }
        if (tick) tick();
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.raw_out = p.readAllStandardOutput();
        r.out = QString::fromUtf8(r.raw_out);
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    Result kvboot(const QStringList& args, const std::map<QString, QString>& env = {}) {
        QProcess p;
        start(p, args, env);
        return finish(p, args);
    }

    // How long a child may run; the longest transfers (65536 blocks, each a transfer
    // of the emulated bus) take most of a minute, and longer under the sanitizers.
    qint64 limit_ms_ = 60000;
    QTemporaryDir bin_;
    QTemporaryDir work_;
    std::optional<VirtualBoard> board_;
};

Bytes le32(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
}

QStringList lines(const QString& text) { return text.split('\n', Qt::SkipEmptyParts); }

const QStringList identity_lines = {"Firmware Version:", "ROM: 2.4 Stage: 1.3", "Need Password: 0 Password OK: 1"};

// Every way of holding it wrong: exit 2, one line naming the cause, then the hint;
// nothing on standard output and no board or tool touched.
TEST_F(Cli, BadUsageExitsTwoWithOneLineAndTheHint) {
    fastboot_tool("");
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--frobnicate"},
         "unknown option '--frobnicate'; before the command kvboot takes --help, --version and --port PATH"},
        {{"--frobnicate", "status"}, "unknown option '--frobnicate'; before the command"},
        // An option of the command's before it: the right form.
        {{"--json", "status"}, "option '--json' goes after the command, as in: kvboot status --json"},
        {{"--timeout", "5", "wait", "fastboot"},
         "option '--timeout 5' goes after the command, as in: kvboot wait --timeout 5"},
        {{"--port"}, "--port needs a PATH"},
        {{"--port", "201-1"}, "no command given"},
        // Misspelt, or another command's: named, with what the command takes.
        {{"status", "--jsno"}, "status: unknown option '--jsno'; status takes --json, --port PATH and --help"},
        {{"list", "--port", "201-1"}, "list: option '--port' is not valid for list; list takes --json and --help"},
        {{"--port", "201-1", "list"}, "list: option '--port' is not valid for list"},
        {{"erase", "--json"}, "erase: option '--json' is not valid for erase; erase takes --port PATH and --help"},
        {{"wait", "fastboot", "--block", "4"},
         "wait: option '--block' is not valid for wait; wait takes --timeout S, --port PATH and --help"},
        // A file name that begins with '-': where it goes instead.
        {{"dump", "0", "64", "-out.bin", "--block", "512"},
         "dump: unknown option '-out.bin'; dump takes --block N, --fill, --port PATH and --help; an argument that "
         "begins with '-' goes after '--', as in: kvboot dump --block 512 -- 0 64 -out.bin"},
        {{"status", "extra"}, "too many arguments"},
        {{"peek"}, "missing arguments"},
        {{"peek", "0xzz"}, "bad ADDR '0xzz'"},
        {{"peek", "12a"}, "bad ADDR '12a'"},
        {{"peek", "-1"},
         "peek: unknown option '-1'; peek takes --port PATH and --help; an argument that begins with "
         "'-' goes after '--', as in: kvboot peek -- -1"},
        {{"peek", "0x"}, "bad ADDR '0x'"},
        {{"peek", "0x100000000"}, "larger than 0xffffffff"},
        {{"peek", "4294967296"}, "larger than 0xffffffff"},
        {{"peek", "0xffffffff", "2"}, "beyond the 32-bit address space"},
        {{"poke", "0", "abc"}, "two hex digits"},
        {{"poke", "0", "zz"}, "not a hex digit"},
        {{"poke", "0", "::"}, "holds no byte"},
        {{"reg", "1", "2", "3"}, "too many arguments"},
        {{"reg", "1", "0x1ffffffff"}, "bad VALUE"},
        {{"wait"}, "missing arguments"},
        {{"wait", "sideways"}, "bad MODE 'sideways'"},
        {{"wait", "fastboot", "--timeout", "soon"}, "bad timeout 'soon'"},
        {{"wait", "fastboot", "--timeout"}, "Missing value"},
        {{"dump", "0", "64", "out.bin", "--block", "0"}, "bad block length '0'"},
        // A length of part of a block: refused before the board, with what changes it.
        {{"dump", "0xfffa0000", "100", "out.bin"},
         "LEN 100 is not a multiple of the block length, 64: give a block length that divides it with --block N "
         "(1 to 65535), or --fill to read whole blocks and keep the first 100 bytes"},
        {{"dump", "0xfffa0000", "8000", "-", "-b", "4096"}, "LEN 8000 is not a multiple of the block length, 4096"},
        {{"load", "0", "in.bin", "--block", "65536"}, "bad block length"},
        {{"tpl", "0x10000", "cmd"}, "bad SUBCODE"},
        {{"amlc-data", "img", "1", "0", "256"}, "bad SEQ '256'"},
        {{"erase", "now"}, "too many arguments"},
        // A port is a port path: an empty one would read as none (whichever board
        // comes first), and a path must never reach /sys.
        {{"erase", "--port", ""}, "--port needs a port path"},
        {{"status", "--port", "bogus"}, "'bogus' is not a USB port path"},
        {{"run", "--port", "../x", "image.bin"}, "'../x' is not a USB port path"},
        {{"wait", "maskrom", "--port", "201-1/../../x"}, "is not a USB port path"},
        {{"peek", "--port", "201-1..2", "0"}, "is not a USB port path"},
        {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
    };
    for (const auto& [args, cause] : cases) {
        SCOPED_TRACE("kvboot " + args.join(' ').toStdString());
        const Result r = kvboot(args);
        EXPECT_EQ(r.code, 2) << show(r);
        EXPECT_TRUE(r.out.isEmpty()) << show(r);
        const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << show(r);
        EXPECT_TRUE(lines[0].startsWith("kvboot: ")) << show(r);
        EXPECT_TRUE(lines[0].contains(cause)) << show(r);
        EXPECT_EQ(lines[1], "Try 'kvboot --help'.");
    }
    EXPECT_TRUE(fastboot_log().isEmpty()) << fastboot_log().join('\n').toStdString();

    const Result r = kvboot({"run", "image.bin"}, {{"KVBOOT_BL2_PAUSE_MS", "two seconds"}});
    EXPECT_EQ(r.code, 2) << show(r);
    EXPECT_TRUE(r.err.contains("bad KVBOOT_BL2_PAUSE_MS")) << show(r);
}

// --port before the command serves the command as after it.
TEST_F(Cli, PortBeforeOrAfterTheCommand) {
    board().add();
    for (const QStringList& args :
         {QStringList{"status", "--port", "201-1", "--json"}, QStringList{"--port", "201-1", "status", "--json"},
          QStringList{"--port=201-1", "status", "--json"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = kvboot(args);
        EXPECT_EQ(r.code, 0) << show(r);
        EXPECT_EQ(r.out, "{\"mode\": \"maskrom\", \"port\": \"201-1\", \"serial\": null}\n") << show(r);
    }
    // Taken, not dropped: the one board is not at this port.
    const Result r = kvboot({"--port", "201-9", "identify"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err, "kvboot: no board at port 201-9\n") << show(r);
    EXPECT_TRUE(board().transfers().empty());
    EXPECT_EQ(kvboot({"--port", "201-1", "help", "status"}).out, kvboot({"status", "--help"}).out);
}

TEST_F(Cli, HelpAndVersion) {
    const Result help = kvboot({"--help"});
    EXPECT_EQ(help.code, 0) << show(help);
    EXPECT_TRUE(help.err.isEmpty()) << show(help);
    const QStringList names = {"status", "wait",   "identify", "run",      "erase",  "peek",     "poke",     "dump",
                               "load",   "memcpy", "reg",      "reg-and",  "reg-or", "reg-nand", "reg-bits", "reg-copy",
                               "modify", "go",     "nop",      "password", "tpl",    "amlc",     "amlc-data"};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(help.out.contains("\n  " + name + " ")) << help.out.toStdString();
        const Result own = kvboot({name, "--help"});
        EXPECT_EQ(own.code, 0) << show(own);
        EXPECT_TRUE(own.out.startsWith("Usage: kvboot " + name)) << show(own);
        EXPECT_EQ(kvboot({"help", name}).out, own.out);
    }
    EXPECT_TRUE(help.out.contains("Exit status: 0 success, 1 the operation failed, 2 bad usage."));
    EXPECT_TRUE(help.out.contains("KVBOOT_BL2_PAUSE_MS"));

    const Result version = kvboot({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "kvboot 1.0.0\n");
}

// A device in fastboot mode is the board only when its serial is a board serial,
// whole: a phone whose serial merely holds one is not. Several boards are named, not
// picked from; what the listing could not show is said.
TEST_F(Cli, StatusCountsWholeBoardSerialsOnly) {
    struct Case {
        const char* name;
        QString devices;  // what `fastboot devices -l` prints
        const char* fastboot_status;
        int code;
        QString out;
        QString err;
    };
    const QString two = "AMLG12A-KELMO-VESK fastboot usb:1-10\\nAMLG12A-KELMO-VESK fastboot usb:1-2\\n";
    const std::vector<Case> cases = {
        {"the board", "AMLG12A-KELMO-VESK\\tfastboot usb:1-4.2\\n", "0", 0, "Fastboot mode\n", ""},
        {"the second serial", "1234567890\\tfastboot usb:1-4\\n", "0", 0, "Fastboot mode\n", ""},
        {"a phone holding the second serial", "X1234567890Y\\tfastboot usb:1-4\\n", "0", 0, "Not detected\n", ""},
        {"a phone holding the first", "XAMLG12A-KELMO-VESKX fastboot usb:1-4\\n", "0", 0, "Not detected\n", ""},
        {"serial in other case", "amlg12a-kelmo-vesk\\tfastboot usb:1-4\\n", "0", 0, "Not detected\n", ""},
        {"the listing fails", "AMLG12A-KELMO-VESK\\tfastboot usb:1-4\\n", "1", 0, "Not detected\n",
         "kvboot: the fastboot listing failed (fastboot: exited with status 1: AMLG12A-KELMO-VESK\tfastboot "
         "usb:1-4): fastboot mode cannot be seen\n"},
        {"two boards", two, "0", 1, "",
         "kvboot: 2 boards found; choose one with --port\n"
         "  1-2  Fastboot mode (AMLG12A-KELMO-VESK)\n"
         "  1-10  Fastboot mode (AMLG12A-KELMO-VESK)\n"},
        {"nothing", "", "0", 0, "Not detected\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool("fastboot", QString("printf '%1'\nexit %2").arg(c.devices, QString(c.fastboot_status)));
        const Result r = kvboot({"status"});
        EXPECT_EQ(r.code, c.code) << show(r);
        EXPECT_EQ(r.out, c.out) << show(r);
        EXPECT_EQ(r.err, c.err) << show(r);
    }

    // Listed in the kernel's order; with no board, standard output stays a listing (of
    // none) and standard error says so.
    const QString no_board = "kvboot: no board found (in Maskrom, fastboot or USB disk mode)\n";
    const struct {
        QString devices;
        QStringList args;
        QString out, err;
    } listings[] = {
        {two, {"list"}, "1-2        fastboot AMLG12A-KELMO-VESK\n1-10       fastboot AMLG12A-KELMO-VESK\n", ""},
        {"", {"list"}, "", no_board},
        {"X1234567890Y\\tfastboot usb:1-4\\n", {"list"}, "", no_board},
        {"", {"list", "--json"}, "[]\n", ""},
    };
    for (const auto& l : listings) {
        SCOPED_TRACE((l.args.join(' ') + " with " + l.devices).toStdString());
        tool("fastboot", QString("printf '%1'").arg(l.devices));
        const Result listed = kvboot(l.args);
        EXPECT_EQ(listed.code, 0) << show(listed);
        EXPECT_EQ(listed.out, l.out) << show(listed);
        EXPECT_EQ(listed.err, l.err) << show(listed);
    }
    tool("fastboot", QString("printf '%1'").arg(two));
    Result r = kvboot({"status", "--port", "1-10", "--json"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "{\"mode\": \"fastboot\", \"port\": \"1-10\", \"serial\": \"AMLG12A-KELMO-VESK\"}\n") << show(r);
    r = kvboot({"status", "--port", "1-1"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err, "kvboot: no board at port 1-1\n") << show(r);
}

TEST_F(Cli, StatusWithoutAnyToolIsNotDetected) {
    const Result r = kvboot({"status"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "Not detected\n");
}

// The board shows up in fastboot mode on the third look: wait polls until then.
TEST_F(Cli, WaitPollsUntilTheModeShows) {
    const QString count = work_.filePath("fastboot.count");
    tool("fastboot", QString("n=0; [ -f '%1' ] && read n < '%1'\n"
                             "n=$((n+1)); echo $n > '%1'\n"
                             "[ $n -ge 3 ] && echo 'AMLG12A-KELMO-VESK fastboot usb:1-4'\nexit 0")
                         .arg(count));
    const Result r = kvboot({"wait", "fastboot", "--timeout", "20"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "Fastboot mode\n");
    QFile f(count);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().trimmed(), "3");

    const Result none = kvboot({"wait", "none", "-t", "0"});
    EXPECT_EQ(none.code, 1) << show(none);  // the board is still there
    EXPECT_EQ(none.err, "kvboot: timed out after 0 s waiting for Not detected; the board is in: Fastboot mode\n");

    // Without --port, several boards end the wait at once: it would end on a guess.
    tool("fastboot", "echo 'AMLG12A-KELMO-VESK fastboot usb:1-4'; echo 'AMLG12A-KELMO-VESK fastboot usb:1-5'");
    const Result several = kvboot({"wait", "none", "-t", "20"});
    EXPECT_EQ(several.code, 1) << show(several);
    EXPECT_TRUE(several.err.startsWith("kvboot: 2 boards found; choose one with --port\n")) << show(several);
    const Result at = kvboot({"wait", "fastboot", "--port", "1-5", "-t", "0"});
    EXPECT_EQ(at.code, 0) << show(at);
    const Result missing = kvboot({"wait", "fastboot", "--port", "1-6", "-t", "0"});
    EXPECT_EQ(missing.code, 1) << show(missing);
    EXPECT_EQ(missing.err, "kvboot: timed out after 0 s waiting for Fastboot mode; no board at port 1-6\n");
}

TEST_F(Cli, WaitGivesUpAfterItsTimeout) {
    const Result r = kvboot({"wait", "fastboot", "--timeout", "1"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_TRUE(r.out.isEmpty());
    // No fastboot on PATH: said once, as what it hides.
    EXPECT_EQ(r.err,
              "kvboot: fastboot not found on PATH: fastboot mode cannot be seen\n"
              "kvboot: timed out after 1 s waiting for Fastboot mode; the board is in: Not detected\n");
}

// ---- erase: the real fastboot against the board in fastboot mode ----

TEST_F(Cli, EraseAddressesTheBoardAlone) {
    real_tool("fastboot");
    struct Case {
        const char* name;
        bool bystander_first;  // one order or the other is the one fastboot lists first
        std::vector<FastbootFault> faults;
        int code;
        size_t sent;        // of ERASE_AS_RECEIVED, in order
        qsizetype reports;  // of the tool, one per command it got through
        QString err;
    };
    const std::vector<Case> cases = {
        {"all taken", true, {}, 0, 7, 7, ""},
        {"all taken, the bystander plugged in last", false, {}, 0, 7, 7, ""},
        {"one refused, the rest still sent",
         true,
         {fastboot_fail("erase:bootloader-boot0", "no such partition")},
         1,
         7,
         6,
         "kvboot: fastboot erase bootloader-boot0 failed: fastboot: exited with status 1: "
         "FAILED (remote: 'no such partition')\n"
         "kvboot: 1 of 7 erase commands failed\n"},
        {"unplugged after the third",
         true,
         {fastboot_unplug_after("erase:bootloader")},
         1,
         3,
         3,
         "kvboot: erase stopped, the board has gone: fastboot no longer lists a board at port %1; not sent: "
         "erase bootloader-boot0, erase bootloader-boot1, oem store init 3, reboot\n"},
        {"unplugged after the first",
         false,
         {fastboot_unplug_after("flashing unlock")},
         1,
         1,
         1,
         "kvboot: erase stopped, the board has gone: fastboot no longer lists a board at port %1; not sent: "
         "flashing unlock_critical, erase bootloader, erase bootloader-boot0, erase bootloader-boot1, "
         "oem store init 3, reboot\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard& vb = fresh_board();
        const int other = c.bystander_first ? vb.add(bystander()) : -1;
        const int id = vb.add(fastboot_mode());
        const int other_last = c.bystander_first ? other : vb.add(bystander());
        for (const auto& f : c.faults) vb.inject(f, id);

        const QString port = QString("%1-%2").arg(BUS).arg(id + 1);
        const Result r = kvboot({"erase"});
        EXPECT_EQ(r.code, c.code) << show(r);
        EXPECT_EQ(r.err, c.err.contains("%1") ? c.err.arg(port) : c.err) << show(r);
        EXPECT_FALSE(r.out.contains("has gone")) << show(r);  // told once, on standard error
        // Each command named, with the board's port, before the tool's report.
        EXPECT_EQ(
            r.out.count(QRegularExpression("^fastboot -s usb:" + port + " ", QRegularExpression::MultilineOption)),
            qsizetype(c.sent))
            << show(r);
        EXPECT_TRUE(r.out.startsWith("fastboot -s usb:" + port + " flashing unlock\n")) << show(r);
        EXPECT_EQ(vb.commands_sent(id),
                  std::vector<std::string>(ERASE_AS_RECEIVED.begin(), ERASE_AS_RECEIVED.begin() + c.sent));
        EXPECT_TRUE(vb.wire(other_last).empty()) << to_string(vb.wire(other_last));
        // Each command's report, as the tool gave it.
        EXPECT_EQ(r.out.count("Finished. Total time:"), c.reports) << show(r);
        EXPECT_EQ(r.out.contains("Rebooting"), c.sent == 7) << show(r);
    }
}

TEST_F(Cli, EraseSendsNothingWithoutTheBoardsSerial) {
    real_tool("fastboot");
    // Listed, and taken by the state check for the board, but not named by its serial.
    board().add(fastboot_mode("X1234567890Y"));
    Result r = kvboot({"erase"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err,
              "kvboot: no board in fastboot mode: 'fastboot devices' lists no device with the serial "
              "AMLG12A-KELMO-VESK or 1234567890; nothing was sent\n");
    EXPECT_TRUE(board().wire(0).empty()) << to_string(board().wire(0));

    // Named by its port, a device that is not the board gets nothing either: a phone,
    // or one whose serial merely holds the board's.
    board().add(bystander());
    board().add(fastboot_mode("XAMLG12A-KELMO-VESKX"));
    for (const char* port : {"201-1", "201-2", "201-3"}) {
        SCOPED_TRACE(port);
        r = kvboot({"erase", "--port", port});
        EXPECT_EQ(r.code, 1) << show(r);
        EXPECT_EQ(r.err, QString("kvboot: no board at port %1; nothing was sent\n").arg(port)) << show(r);
    }
    for (int id = 0; id < 3; ++id) EXPECT_TRUE(board().wire(id).empty()) << to_string(board().wire(id));

    QFile::remove(bin_.filePath("fastboot"));
    r = kvboot({"erase"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err,
              "kvboot: fastboot not found on PATH: fastboot mode cannot be seen (Debian package: fastboot); "
              "nothing was sent\n");
}

// ---- against the virtual board ----

// The real tools see the emulated bus too: every mode as the window would show it.
TEST_F(Cli, StatusAndWaitFollowTheBoardOnTheBus) {
    real_tool("fastboot");
    real_tool("lsusb");
    struct Case {
        const char* name;
        std::vector<DeviceSpec> devices;
        const char* expected;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"boot ROM", {DeviceSpec{}}, "Maskrom mode"},
        {"USB disk", {usb_disk()}, "USB disk mode"},
        {"fastboot", {fastboot_mode()}, "Fastboot mode"},
        {"fastboot with the second serial", {fastboot_mode("1234567890")}, "Fastboot mode"},
        {"fastboot beside a boot ROM: two boards", {DeviceSpec{}, fastboot_mode()}, ""},
        {"USB disk beside a boot ROM: two boards", {DeviceSpec{}, usb_disk()}, ""},
        {"another device in fastboot mode", {fastboot_mode("0123456789")}, "Not detected"},
        {"nothing", {}, "Not detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard& vb = fresh_board();
        for (const DeviceSpec& d : c.devices) vb.add(d);
        const Result r = kvboot({"status"});
        if (*c.expected) {
            EXPECT_EQ(r.code, 0) << show(r);
            EXPECT_EQ(r.out, QString(c.expected) + "\n") << show(r);
        } else {
            EXPECT_EQ(r.code, 1) << show(r);
            EXPECT_TRUE(r.err.startsWith("kvboot: 2 boards found; choose one with --port\n")) << show(r);
        }
    }

    // Plugged in, then pulled out, while kvboot waits.
    VirtualBoard& vb = fresh_board();
    QProcess p;
    const QStringList args = {"wait", "maskrom", "--timeout", "30"};
    start(p, args);
    ASSERT_TRUE(p.waitForStarted(10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int id = vb.add();
    Result r = finish(p, args);
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "Maskrom mode\n");

    QProcess q;
    const QStringList none = {"wait", "none", "--timeout", "30"};
    start(q, none);
    ASSERT_TRUE(q.waitForStarted(10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vb.unplug(id);
    r = finish(q, none);
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "Not detected\n");
}

// An image of 200 KiB: the first 64 KiB are loaded, BL2 asks for the rest in three
// requests, the last reaching 8 KiB past the end of the file, and then repeats it.
const QString past_end_line =
    "BL2 asked for 8192 bytes past the end of the image (204800 bytes): the image may be wrong or cut short";

struct BootCase {
    Bytes image = pattern_bytes(200 * 1024, 7);
    std::vector<Bl2Request> script = {{65536, 65536}, {65536, 131072}, {16384, 196608}};
    QStringList expected_out() const {
        QStringList out = identity_lines;
        out << "Writing image.bin at 0xfffa0000..."
            << "[DONE]"
            << "Running at 0xfffa0000..."
            << "[DONE]";
        unsigned seq = 0;
        for (const Bl2Request& r : script)
            out << QString::asprintf("AMLC dataSize=%u, offset=%u, seq=%u...", r.length, r.offset, seq++) << "[DONE]";
        out << past_end_line << "[BL2 END]";
        return out;
    }
};

TEST_F(Cli, RunBootsTheBoard) {
    const BootCase boot;
    board().add();
    board().set_bl2(boot.image, boot.script);
    write_file("image.bin", boot.image);
    const Result r = kvboot({"run", "image.bin"}, {{"KVBOOT_BL2_PAUSE_MS", "0"}});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(lines(r.out), boot.expected_out()) << show(r);
    // Not a terminal: no progress indicator; the warning alone, and the status still 0.
    EXPECT_EQ(r.err, "kvboot: " + past_end_line + "\n") << show(r);
    EXPECT_TRUE(board().booted()) << board().error();
    EXPECT_EQ(board().memory(0xFFFA0000, 65536), Bytes(boot.image.begin(), boot.image.begin() + 65536));
    EXPECT_EQ(board().run_word(), 0xFFFA0010u);
}

// On a terminal, standard error shows the bytes served against the image size, and
// is cleared again before each line, so that standard output stays as it was.
TEST_F(Cli, RunShowsProgressOnATerminal) {
    const BootCase boot;
    board().add();
    board().set_bl2(boot.image, boot.script);
    write_file("image.bin", boot.image);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const QString slave = QString::fromLocal8Bit(ptsname(master));
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string terminal;
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) terminal.append(buf, static_cast<size_t>(n));
    };

    QProcess p;
    p.setStandardErrorFile(slave);
    const QStringList args = {"run", "image.bin"};
    start(p, args, {{"KVBOOT_BL2_PAUSE_MS", "0"}});
    const Result r = finish(p, args, drain);
    close(master);

    EXPECT_EQ(r.code, 0) << show(r) << terminal;
    EXPECT_EQ(lines(r.out), boot.expected_out());
    // 64 KiB + 64 KiB + the 8 KiB left of the last request.
    EXPECT_NE(terminal.find("[####################..........]  68%  139264 of 204800 bytes served"), std::string::npos)
        << terminal;
    EXPECT_NE(terminal.find(" 32%  65536 of 204800 bytes served"), std::string::npos) << terminal;
    const std::string clear = "\r\033[K";
    // The warning on a line of its own, the indicator drawn again after it.
    const size_t warning = terminal.find(clear + "kvboot: " + past_end_line.toStdString() + "\r\n");
    EXPECT_NE(warning, std::string::npos) << terminal;
    EXPECT_NE(terminal.find("68%", warning), std::string::npos) << terminal;
    ASSERT_GE(terminal.size(), clear.size());
    EXPECT_EQ(terminal.substr(terminal.size() - clear.size()), clear) << "the indicator is left standing";
    EXPECT_TRUE(board().booted()) << board().error();
}

const QString not_boot_rom =
    "; the board no longer answers as its boot ROM (a boot was started or stopped half-way): "
    "power it off, then on again with its USB boot key held";
const QString pipe_not_boot_rom = "LIBUSB_ERROR_PIPE (Pipe error)" + not_boot_rom;

TEST_F(Cli, RunFailuresNameTheirCause) {
    struct Case {
        const char* name;
        bool board;
        std::function<void(VirtualBoard&)> arrange;
        QString file;
        size_t image_size;
        int lines_before;  // of the full sequence's output
        QString cause;
    };
    const std::vector<Case> cases = {
        {"no board", false, {}, "image.bin", 200 * 1024, 0, "kvboot: Device not found"},
        {"no such file", true, {}, "missing.bin", 0, 0, "kvboot: Cannot read missing.bin"},
        // Told from the file's size, before the board is asked anything.
        {"a part of a block, 64 bytes", true, {}, "image.bin", 64, 0,
         "kvboot: Cannot boot from image.bin: it has 64 bytes, and an image under 65536 bytes must be a whole number "
         "of 4096-byte blocks (the boot ROM is sent it in blocks of 4096): pad it with zeros to 4096 bytes"},
        {"a part of a block, 5000 bytes", true, {}, "image.bin", 5000, 0,
         "it has 5000 bytes, and an image under 65536 bytes must be a whole number of 4096-byte blocks"},
        {"a part of a block, 65535 bytes", true, {}, "image.bin", 65535, 0, "pad it with zeros to 65536 bytes"},
        {"BL2 never asks", true, [](VirtualBoard& vb) { vb.inject(no_bl2_request()); }, "image.bin", 200 * 1024, 7,
         "LIBUSB_ERROR_TIMEOUT"},
        {"pulled out during the load", true, [](VirtualBoard& vb) { vb.inject(unplug_on(match::nth_bulk_out(3))); },
         "image.bin", 200 * 1024, 4, "LIBUSB_ERROR_NO_DEVICE"},
        {"a wrong write acknowledgement", true,
         [](VirtualBoard& vb) {
             vb.inject(replace(match::bulk_in_after(0x60), Bytes{'o', 'k', 'a', 'y'}));
         },
         "image.bin", 200 * 1024, 8, "kvboot: Invalid AMLC Data Write Ack"},
        // A boot ROM that stalls or ignores the first request is one no longer: what to do.
        {"the identity request stalled", true, [](VirtualBoard& vb) { vb.inject(stall(match::control(0x20))); },
         "image.bin", 200 * 1024, 0,
         "kvboot: USB control request 0x20 (bmRequestType 0xc0) failed: " + pipe_not_boot_rom},
        {"the identity request unanswered", true, [](VirtualBoard& vb) { vb.inject(no_answer(match::control(0x20))); },
         "image.bin", 200 * 1024, 0,
         "kvboot: USB control request 0x20 (bmRequestType 0xc0) failed: LIBUSB_ERROR_TIMEOUT (Operation timed out)" +
             not_boot_rom},
    };
    const BootCase boot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard& vb = fresh_board();
        if (c.board) {
            vb.add();
            vb.set_bl2(boot.image, boot.script);
        }
        if (c.arrange) c.arrange(vb);
        QFile::remove(work_.filePath("image.bin"));
        if (c.image_size) write_file("image.bin", Bytes(boot.image.begin(), boot.image.begin() + c.image_size));
        const Result r = kvboot({"run", c.file}, {{"KVBOOT_BL2_PAUSE_MS", "0"}});
        EXPECT_EQ(r.code, 1) << show(r);
        QStringList want = boot.expected_out().mid(0, c.lines_before);
        if (c.file != "image.bin" && want.size() > 3) want[3].replace("image.bin", c.file);
        EXPECT_EQ(lines(r.out), want) << show(r);
        const QStringList err = lines(r.err);
        // No board: the cause, then the hint of what to do.
        ASSERT_EQ(err.size(), c.board ? 1 : 2) << show(r);
        EXPECT_TRUE(err[0].startsWith("kvboot: ")) << show(r);
        EXPECT_TRUE(err[0].contains(c.cause)) << show(r);
        // What the file alone tells is told before the board hears a word.
        if (c.board && !c.arrange && c.lines_before == 0) {
            EXPECT_TRUE(vb.wire().empty()) << to_string(vb.wire());
        }
    }
}

TEST_F(Cli, IdentifyPrintsTheThreeLines) {
    board().add();
    Result r = kvboot({"identify"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(lines(r.out), identity_lines);
    EXPECT_EQ(board().transfers(), std::vector<WireEntry>{control_in(0xC0, 0x20, 0, 0, 8, DEFAULT_IDENTITY)});

    board().set_identity({9, 8, 7, 6});
    r = kvboot({"identify"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(lines(r.out), (QStringList{"Firmware Version:", "ROM: 9.8 Stage: 7.6"}));
    EXPECT_EQ(r.err, "kvboot: identity reply of 4 bytes is too short (needs 6)\n");

    // The boot ROM's ids with something else behind them.
    board().inject(stall(match::control(0x20)));
    r = kvboot({"identify"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kvboot: USB control request 0x20 (bmRequestType 0xc0) failed: " + pipe_not_boot_rom + "\n");
}

TEST_F(Cli, PeekAndPokeGoThroughTheSmallMemoryRequests) {
    board().add();
    Result r = kvboot({"poke", "0xfffa0010", "de ad be ef", "01:02"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(board().memory(0xFFFA0010, 6), (Bytes{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02}));
    EXPECT_EQ(board().transfers(),
              std::vector<WireEntry>{control_out(0x40, 0x01, 0xFFFA, 0x0010, {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02})});

    const std::string text = "Hello, Vesk board!";
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0x00);
    bytes.push_back(0xff);
    board().poke(0x1000, bytes);
    board().clear_wire();
    r = kvboot({"peek", "4096", "20"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out,
              "00001000  48 65 6c 6c 6f 2c 20 56  65 73 6b 20 62 6f 61 72  |Hello, Vesk boar|\n"
              "00001010  64 21 00 ff                                       |d!..|\n");
    EXPECT_EQ(board().transfers(), std::vector<WireEntry>{control_in(0xC0, 0x02, 0x0000, 0x1000, 20, bytes)});

    // The default length is one request of 64 bytes; 100 bytes take two.
    r = kvboot({"peek", "0x1000"});
    EXPECT_EQ(lines(r.out).size(), 4) << show(r);
    board().clear_wire();
    r = kvboot({"peek", "0x1000", "100"});
    EXPECT_EQ(lines(r.out).size(), 7) << show(r);
    EXPECT_TRUE(lines(r.out)[6].startsWith("00001060  00 00 00 00  ")) << show(r);
    const auto wire = board().transfers();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].wLength, 64);
    EXPECT_EQ(wire[1].wIndex, 0x1040);
    EXPECT_EQ(wire[1].wLength, 36);

    // A board that answers short: what came is shown, and the exit status says so.
    board().inject(short_reply(match::control(0x02), 10));
    r = kvboot({"peek", "0x1000", "16"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.out, "00001000  48 65 6c 6c 6f 2c 20 56  65 73                    |Hello, Ves|\n");
    EXPECT_EQ(r.err, "kvboot: short read at 0x1000: the board answered 10 of 16 bytes\n");

    // Each request is shown as it comes: a board that answers the first of three
    // and then a short one leaves the first four lines and those of the short one.
    board().inject(short_reply(match::nth(match::control(0x02), 2), 20));
    r = kvboot({"peek", "0x1000", "192"});
    EXPECT_EQ(r.code, 1) << show(r);
    ASSERT_EQ(lines(r.out).size(), 6) << show(r);
    EXPECT_TRUE(lines(r.out)[4].startsWith("00001040  ")) << show(r);
    EXPECT_TRUE(lines(r.out)[5].startsWith("00001050  00 00 00 00  ")) << show(r);
    EXPECT_EQ(r.err, "kvboot: short read at 0x1000: the board answered 84 of 192 bytes\n");

    // And a board that goes away after the first request.
    board().inject(unplug_on(match::nth(match::control(0x02), 2)));
    r = kvboot({"peek", "0x1000", "192"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(lines(r.out).size(), 4) << show(r);
    EXPECT_TRUE(r.err.contains("LIBUSB_ERROR")) << show(r);
}

TEST_F(Cli, LoadAndDumpGoThroughTheLargeTransfers) {
    board().add();
    const Bytes data = pattern_bytes(8192, 3);
    write_file("in.bin", data);
    Result r = kvboot({"load", "0x10000000", "in.bin", "--block", "4096"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(board().memory(0x10000000, data.size()), data);
    auto wire = board().transfers();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire[0], control_out(0x40, 0x11, 4096, 2, le32({0x10000000, 8192, 0, 0})));

    board().clear_wire();
    r = kvboot({"dump", "0x10000000", "8192", "out.bin", "-b", "4096"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(read_file("out.bin"), data);
    wire = board().transfers();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire[0], control_out(0x40, 0x12, 4096, 2, le32({0x10000000, 8192, 0, 0})));

    // To standard output, at the default block length of 64.
    r = kvboot({"dump", "0x10000000", "256", "-"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.raw_out, QByteArray(reinterpret_cast<const char*>(data.data()), 256));

    // A length that is not a whole number of blocks: refused, or filled up with --fill.
    const Bytes odd = pattern_bytes(100, 5);
    write_file("odd.bin", odd);
    board().clear_wire();
    r = kvboot({"load", "0x2000", "odd.bin"});
    EXPECT_EQ(r.code, 2) << show(r);
    EXPECT_EQ(r.err,
              "kvboot: the size of odd.bin, 100 bytes, is not a multiple of the block length, 64: give a block length that "
              "divides it with --block N (1 to 65535), or --fill to fill the last block up with zeros\n"
              "Try 'kvboot --help'.\n");
    EXPECT_TRUE(board().transfers().empty()) << to_string(board().transfers());
    r = kvboot({"load", "0x2000", "odd.bin", "--fill"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(board().memory(0x2000, 100), odd);
    r = kvboot({"dump", "0x2000", "100", "odd-out.bin"});
    EXPECT_EQ(r.code, 2) << show(r);
    r = kvboot({"dump", "0x2000", "100", "odd-out.bin", "--fill"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(read_file("odd-out.bin"), odd);

    // The board stops answering after the first block.
    board().inject(no_answer(match::nth_bulk_in(2)));
    r = kvboot({"dump", "0x10000000", "8192", "cut.bin", "-b", "4096"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_TRUE(r.err.contains("LIBUSB_ERROR_TIMEOUT")) << show(r);

    board().inject(short_reply(match::nth_bulk_in(1), 1000));
    r = kvboot({"dump", "0x10000000", "8192", "short.bin", "-b", "4096"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err, "kvboot: short read at 0x10000000: the board answered 1000 of 8192 bytes\n");
    EXPECT_FALSE(QFile::exists(work_.filePath("short.bin")));  // written whole or not at all

    r = kvboot({"dump", "0", "64", work_.filePath("no/such/folder/out.bin")});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_TRUE(r.err.startsWith("kvboot: cannot write ")) << show(r);
}

// Blocks of every size about libusb's 16 KiB URBs: a dump gets each block whole from
// the stream of URBs it is split into, and a load sends each whole.
TEST_F(Cli, LoadAndDumpWithBlocksAcrossTheUrbSize) {
    board().add();
    for (const unsigned block : {16383u, 16384u, 16385u, 32768u, 40000u, 65535u}) {
        SCOPED_TRACE(block);
        const QString b = QString::number(block);
        const Bytes content = pattern_bytes(2 * block, block);
        board().poke(0x10000000, content);
        Result r = kvboot({"dump", "0x10000000", QString::number(2 * block), "out.bin", "-b", b});
        EXPECT_EQ(r.code, 0) << show(r);
        EXPECT_EQ(read_file("out.bin"), content);

        const Bytes data = pattern_bytes(2 * block, block + 1);
        write_file("in.bin", data);
        r = kvboot({"load", "0x20000000", "in.bin", "-b", b});
        EXPECT_EQ(r.code, 0) << show(r);
        EXPECT_EQ(board().memory(0x20000000, data.size()), data);
        EXPECT_EQ(board().error(), "");
    }
}

// The most blocks one large transfer carries, 65535, and one more: a second transfer.
TEST_F(Cli, LoadOfMoreThan65535BlocksTakesTwoTransfers) {
    board().add();
    const Bytes data = pattern_bytes(65536, 21);
    write_file("in.bin", data);
    limit_ms_ = 240000;
    const Result r = kvboot({"load", "0x30000000", "in.bin", "-b", "1"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(board().memory(0x30000000, data.size()), data);
    const auto wire = board().transfers();
    ASSERT_EQ(wire.size(), 65536u + 2u);
    EXPECT_EQ(wire[0], control_out(0x40, 0x11, 1, 65535, le32({0x30000000, 65535, 0, 0})));
    EXPECT_EQ(wire[65536], control_out(0x40, 0x11, 1, 1, le32({0x30000000 + 65535, 1, 0, 0})));
    EXPECT_EQ(board().error(), "");
}

// A range may end at 2^32 exactly, the last byte of the address space; one byte
// further is refused before anything is sent.
TEST_F(Cli, MemoryCommandsReachTheLastAddressAndNoFurther) {
    board().add();
    write_file("256.bin", pattern_bytes(256, 8));
    struct Case {
        QStringList args;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {{"peek", "0xffffffff", "1"}, true},
        {{"peek", "0xffffffff", "2"}, false},
        {{"peek", "0xffffffc0", "64"}, true},
        {{"peek", "0xffffffc1", "64"}, false},
        {{"poke", "0xffffffff", "5a"}, true},
        {{"poke", "0xffffffff", "5a5a"}, false},
        {{"dump", "0xffffff00", "256", "out.bin"}, true},
        {{"dump", "0xffffff01", "256", "out.bin"}, false},
        {{"load", "0xffffff00", "256.bin"}, true},
        {{"load", "0xffffff01", "256.bin"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        board().clear_wire();
        const Result r = kvboot(c.args);
        if (c.accepted) {
            EXPECT_EQ(r.code, 0) << show(r);
            EXPECT_FALSE(board().transfers().empty());
        } else {
            EXPECT_NE(r.code, 0) << show(r);
            EXPECT_TRUE(r.err.contains("beyond the 32-bit address space") || r.err.contains("32-bit address space above"))
                << show(r);
            EXPECT_TRUE(board().transfers().empty()) << to_string(board().transfers());
        }
    }
    EXPECT_EQ(board().memory(0xffffff00, 256), pattern_bytes(256, 8));  // the last load
    EXPECT_EQ(board().memory(0, 1), Bytes{0});                          // nothing wrapped round
}

// Each register command is one modify-memory request with its fields in place, and
// the board's registers change as the command says. The registers start as
// 0x1000: a5a5f00f 01020304, 0x2000: 3c3c1234 deadbeef.
TEST_F(Cli, RegisterCommandsSendTheirModifyRequest) {
    struct Case {
        QStringList args;
        uint16_t opcode;
        Bytes block;
        Bytes after;  // the four words at 0x1000, 0x1004, 0x2000, 0x2004
    };
    const Bytes before = le32({0xa5a5f00f, 0x01020304, 0x3c3c1234, 0xdeadbeef});
    const std::vector<Case> cases = {
        {{"reg", "0x1000", "0x12345678"},
         0,
         le32({0x1000, 0x12345678, 0, 0}),
         le32({0x12345678, 0x01020304, 0x3c3c1234, 0xdeadbeef})},
        {{"reg-and", "0x1000", "0xff"},
         1,
         le32({0x1000, 0, 0xff, 0}),
         le32({0x0000000f, 0x01020304, 0x3c3c1234, 0xdeadbeef})},
        {{"reg-or", "0x1000", "255"},
         2,
         le32({0x1000, 0, 0xff, 0}),
         le32({0xa5a5f0ff, 0x01020304, 0x3c3c1234, 0xdeadbeef})},
        {{"reg-nand", "0x1000", "0xff"},
         3,
         le32({0x1000, 0, 0xff, 0}),
         le32({0xa5a5f000, 0x01020304, 0x3c3c1234, 0xdeadbeef})},
        {{"reg-bits", "0x1000", "0xff", "0x12"},
         4,
         le32({0x1000, 0x12, 0xff, 0}),
         le32({0xa5a5f012, 0x01020304, 0x3c3c1234, 0xdeadbeef})},
        {{"reg-copy", "0x1000", "0x2000"},
         5,
         le32({0x2000, 0, 0, 0x1000}),
         le32({0xa5a5f00f, 0x01020304, 0xa5a5f00f, 0xdeadbeef})},
        {{"reg-copy", "0x1000", "0x2000", "0xffff00f0"},
         6,
         le32({0x2000, 0, 0xffff00f0, 0x1000}),
         le32({0xa5a5f00f, 0x01020304, 0xa5a50000, 0xdeadbeef})},
        {{"memcpy", "0x2000", "0x1000", "8"},
         7,
         le32({0x1000, 8, 0, 0x2000}),
         le32({0xa5a5f00f, 0x01020304, 0xa5a5f00f, 0x01020304})},
        {{"memcpy", "0x1000", "0x2000", "6"},
         7,
         le32({0x2000, 6, 0, 0x1000}),
         le32({0x3c3c1234, 0x0102beef, 0x3c3c1234, 0xdeadbeef})},
        {{"modify", "0x9", "1", "2", "3", "4"}, 9, le32({1, 2, 3, 4}), before},
    };
    board().add();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        board().poke(0x1000, Bytes(before.begin(), before.begin() + 8));
        board().poke(0x2000, Bytes(before.begin() + 8, before.end()));
        board().clear_wire();
        const Result r = kvboot(c.args);
        EXPECT_EQ(r.code, 0) << show(r);
        EXPECT_TRUE(r.out.isEmpty()) << show(r);
        EXPECT_EQ(board().transfers(), std::vector<WireEntry>{control_out(0x40, 0x04, c.opcode, 0, c.block)});
        Bytes now = board().memory(0x1000, 8), high = board().memory(0x2000, 8);
        now.insert(now.end(), high.begin(), high.end());
        EXPECT_EQ(now, c.after);
    }

    board().poke(0x3000, Bytes{0x78, 0x56, 0x34, 0x12});
    const Result r = kvboot({"reg", "0x3000"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "0x12345678\n");
}

TEST_F(Cli, BootRomRequests) {
    struct Case {
        QStringList args;
        std::optional<WireEntry> wire;  // none: refused before anything is sent
        QString err;
    };
    write_file("password.bin", pattern_bytes(64, 11));
    write_file("short-password.bin", pattern_bytes(63, 11));
    write_file("long-password.bin", pattern_bytes(65, 11));
    const std::vector<Case> cases = {
        {{"nop"}, control_out(0x40, 0x36, 0, 0), ""},
        {{"tpl", "7", "bl2_boot"}, control_out(0x40, 0x30, 0, 7, {'b', 'l', '2', '_', 'b', 'o', 'o', 't'}), ""},
        {{"password", "password.bin"}, control_out(0x40, 0x35, 0, 0, pattern_bytes(64, 11)), ""},
        {{"password", "short-password.bin"}, std::nullopt, "kvboot: Password size is 64bytes\n"},
        {{"password", "long-password.bin"},
         std::nullopt,
         "kvboot: Cannot read long-password.bin: 65 bytes, larger than the limit of 64 bytes\n"},
        {{"password", "none.bin"}, std::nullopt, "kvboot: Cannot read none.bin: No such file or directory\n"},
        {{"go", "0xfffa0000"}, control_out(0x40, 0x05, 0xFFFA, 0, {0x10, 0x00, 0xFA, 0xFF}), ""},
        {{"go", "0xfffa0000", "--no-keep-power"}, control_out(0x40, 0x05, 0xFFFA, 0, {0x00, 0x00, 0xFA, 0xFF}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        VirtualBoard& vb = fresh_board();
        vb.add();
        const Result r = kvboot(c.args);
        EXPECT_EQ(r.code, c.wire ? 0 : 1) << show(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(vb.transfers(), c.wire ? std::vector<WireEntry>{*c.wire} : std::vector<WireEntry>{});
    }
}

// The upload by hand: load, start, then serve BL2 one request at a time.
TEST_F(Cli, Bl2ServedStepByStep) {
    const Bytes image = pattern_bytes(80000, 9);
    write_file("image.bin", image);
    write_file("first.bin", Bytes(image.begin(), image.begin() + 65536));
    board().add();
    board().set_bl2(image, {{4096, 65536}, {100, 70000}});

    auto step = [&](const QStringList& args, const QString& out) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = kvboot(args);
        EXPECT_EQ(r.code, 0) << show(r) << board().error();
        EXPECT_EQ(r.out, out);
    };
    step({"load", "0xfffa0000", "first.bin", "--block", "4096"}, "");
    step({"go", "0xfffa0000"}, "");
    step({"amlc"}, "dataSize=4096 offset=65536\n");
    step({"amlc-data", "image.bin", "4096", "65536", "0"}, "");
    step({"amlc"}, "dataSize=100 offset=70000\n");
    step({"amlc-data", "image.bin", "100", "70000", "1"}, "");
    EXPECT_FALSE(board().booted());
    step({"amlc"}, "dataSize=100 offset=70000\n");
    EXPECT_TRUE(board().booted()) << board().error();
}

}  // namespace

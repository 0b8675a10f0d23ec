// kvboot as a user runs it: a real child process, its output and its exit status.
// The tools it starts are small scripts on a PATH of the test's own.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <map>
#include <string>
#include <vector>

namespace {

struct Result {
    int code = -1;
    QString out;
    QString err;
};

std::string show(const Result& r) {
    return "exit " + std::to_string(r.code) + "\n--- stdout:\n" + r.out.toStdString() + "--- stderr:\n" +
           r.err.toStdString();
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bin_.isValid());
        ASSERT_TRUE(work_.isValid());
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

    Result kvboot(const QStringList& args, const std::map<QString, QString>& env = {}) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("PATH", bin_.path());
        for (const auto& [k, v] : env) e.insert(k, v);
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(work_.path());
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(KVBOOT_PATH, args);
        Result r;
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << "kvboot " << args.join(' ').toStdString() << " did not end within 60 s";
            return r;
        }
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    QTemporaryDir bin_;
    QTemporaryDir work_;
};

// Every way of holding it wrong: exit 2, one line naming the cause, then the hint;
// nothing on standard output and no board or tool touched.
TEST_F(Cli, BadUsageExitsTwoWithOneLineAndTheHint) {
    fastboot_tool("");
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--frobnicate"}, "Unknown option"},
        {{"status", "extra"}, "too many arguments"},
        {{"peek"}, "missing arguments"},
        {{"peek", "0xzz"}, "bad ADDR '0xzz'"},
        {{"peek", "12a"}, "bad ADDR '12a'"},
        {{"peek", "-1"}, "Unknown option"},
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
        {{"load", "0", "in.bin", "--block", "65536"}, "bad block length"},
        {{"tpl", "0x10000", "cmd"}, "bad SUBCODE"},
        {{"amlc-data", "img", "1", "0", "256"}, "bad SEQ '256'"},
        {{"erase", "now"}, "too many arguments"},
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

TEST_F(Cli, HelpAndVersion) {
    const Result help = kvboot({"--help"});
    EXPECT_EQ(help.code, 0) << show(help);
    EXPECT_TRUE(help.err.isEmpty()) << show(help);
    const QStringList names = {"status", "wait",  "identify", "run",      "erase",    "peek",     "poke",
                               "dump",   "load",  "memcpy",   "reg",      "reg-and",  "reg-or",   "reg-nand",
                               "reg-bits", "reg-copy", "modify", "go",     "nop",      "password", "tpl",
                               "amlc",   "amlc-data"};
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

// The window's ranking of the probes: fastboot over USB disk over the boot ROM.
TEST_F(Cli, StatusRanksTheModesAsTheWindowDoes) {
    struct Case {
        const char* name;
        QString devices;      // what `fastboot devices` prints
        const char* fastboot_status;
        QString listing;      // what `lsusb` prints
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"fastboot and usb disk", "AMLG12A-KELMO-VESK\\tfastboot\\n", "0", "Bus 001 Device 002: ID 1b8e:2200 x\n",
         "Fastboot mode"},
        {"second serial, as part of a longer one", "X1234567890Y\\tfastboot\\n", "0", "", "Fastboot mode"},
        {"usb disk", "", "0", "Bus 001 Device 002: ID 1b8e:2200 x\n", "USB disk mode"},
        {"fastboot lists the board but fails", "AMLG12A-KELMO-VESK\\tfastboot\\n", "1", "", "Not detected"},
        {"serial in other case, ids in upper case", "amlg12a-kelmo-vesk\\tfastboot\\n", "0",
         "Bus 001 Device 002: ID 1B8E:2200 x\n", "Not detected"},
        {"nothing", "", "0", "", "Not detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tool("fastboot", QString("printf '%1'\nexit %2").arg(c.devices, QString(c.fastboot_status)));
        tool("lsusb", QString("printf '%1'").arg(c.listing));
        const Result r = kvboot({"status"});
        EXPECT_EQ(r.code, 0) << show(r);
        EXPECT_EQ(r.out, QString(c.expected) + "\n") << show(r);
        EXPECT_TRUE(r.err.isEmpty()) << show(r);
    }
}

TEST_F(Cli, StatusWithoutAnyToolIsNotDetected) {
    const Result r = kvboot({"status"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "Not detected\n");
}

// The board shows up as a USB disk on the third look: wait polls until then.
TEST_F(Cli, WaitPollsUntilTheModeShows) {
    const QString count = work_.filePath("lsusb.count");
    tool("lsusb", QString("n=0; [ -f '%1' ] && read n < '%1'\n"
                          "n=$((n+1)); echo $n > '%1'\n"
                          "[ $n -ge 3 ] && echo 'Bus 001 Device 002: ID 1b8e:2200 x'\nexit 0")
                      .arg(count));
    const Result r = kvboot({"wait", "usbdisk", "--timeout", "20"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "USB disk mode\n");
    QFile f(count);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().trimmed(), "3");

    const Result none = kvboot({"wait", "none", "-t", "0"});
    EXPECT_EQ(none.code, 1) << show(none);  // the disk is still there
    EXPECT_EQ(none.err, "kvboot: timed out after 0 s waiting for Not detected; the board is in: USB disk mode\n");
}

TEST_F(Cli, WaitGivesUpAfterItsTimeout) {
    const Result r = kvboot({"wait", "fastboot", "--timeout", "1"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(r.err, "kvboot: timed out after 1 s waiting for Fastboot mode; the board is in: Not detected\n");
}

const QStringList erase_list = {
    "flashing unlock",        "flashing unlock_critical", "erase bootloader", "erase bootloader-boot0",
    "erase bootloader-boot1", "oem store init 3",         "reboot",
};

TEST_F(Cli, EraseSendsTheSevenCommandsAndPrintsEachText) {
    // reboot says nothing: its text is an empty line, as in the window's log.
    fastboot_tool("1234567890\\tfastboot\\n", "  reboot) ;;\n");
    const Result r = kvboot({"erase"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_TRUE(r.err.isEmpty()) << show(r);
    QStringList expected;
    for (int i = 0; i < 6; ++i) expected << "OKAY " + erase_list[i];
    EXPECT_EQ(r.out, expected.join('\n') + "\n\n");
    EXPECT_EQ(fastboot_log(), QStringList{"devices"} + erase_list);
}

TEST_F(Cli, EraseGoesOnAfterAFailedCommandAndSaysSo) {
    fastboot_tool("AMLG12A-KELMO-VESK\\tfastboot\\n",
                  "  'erase bootloader-boot0') echo 'FAILED (remote: no such partition)'; exit 1 ;;\n");
    const Result r = kvboot({"erase"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(fastboot_log(), QStringList{"devices"} + erase_list);
    QStringList expected;
    for (const QString& c : erase_list)
        if (c != "erase bootloader-boot0") expected << "OKAY " + c;
    EXPECT_EQ(r.out, expected.join('\n') + "\n");
    EXPECT_EQ(r.err,
              "kvboot: fastboot erase bootloader-boot0: fastboot: exited with status 1\n"
              "kvboot: 1 of 7 erase commands failed\n");
}

TEST_F(Cli, EraseRefusesWithoutABoardInFastbootMode) {
    fastboot_tool("0123456789\\tfastboot\\n");
    Result r = kvboot({"erase"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_TRUE(r.err.startsWith("kvboot: no board in fastboot mode")) << show(r);
    EXPECT_EQ(fastboot_log(), QStringList{"devices"});

    QFile::remove(bin_.filePath("fastboot"));
    r = kvboot({"erase"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err, "kvboot: fastboot not found on PATH (Debian package: fastboot)\n");
}

}  // namespace

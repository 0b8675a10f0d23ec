// Device text that tries to steer a command: serials and listing lines made to look
// like the board or its address, against the real fastboot on the emulated bus and
// both front ends. Every row checks what each device received, the exit status and
// the words, and that the window's label and `kvboot status` agree.
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/ui_test_util.h"
#include "tests/support/virtual_board.h"
#include "ui/geometry.h"

namespace {

using namespace kv::vboard;

// Another vendor's device in fastboot mode with a serial of its choosing.
DeviceSpec phone(const std::string& serial) {
    DeviceSpec s = bystander();
    s.serial = s.fastboot_serial = serial;
    return s;
}

struct Row {
    const char* name;
    std::vector<DeviceSpec> devices;  // plugged in this order: 201-1, 201-2, ...
    // Lines a stand-in fastboot adds to the real tool's listing; it hands every other
    // command to the real tool. Empty: the real tool alone.
    std::string extra;
    const char* port;  // the port an Erase is given, or none
    int target;        // the device an Erase must reach; -1: none may get anything
    const char* mode;  // what `kvboot status` and the window's label say
    std::string refusal;  // a part of kvboot's refusal
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string SERIAL = FASTBOOT_SERIAL;
const std::string AT_201_1 = SERIAL + "     fastboot usb:201-1\n";
const std::string LONG_PORT = "1-" + std::string(100000, '1');

const Row rows[] = {
    // fastboot's -s takes a serial as well as usb:PATH, whichever its scan meets first.
    {"SerialIsTheBoardsAddress", {fastboot_mode(), phone("usb:201-1")}, "", nullptr, -1, "Fastboot mode",
     "the board cannot be named alone: the device at 201-2 has the serial 'usb:201-1'"},
    {"SerialIsTheBoardsAddressScannedFirst", {phone("usb:201-2"), fastboot_mode()}, "", nullptr, -1, "Fastboot mode",
     "the board cannot be named alone: the device at 201-1 has the serial 'usb:201-2'"},
    {"SerialIsAnAddressNamedByPort", {fastboot_mode(), phone("usb:201-1")}, "", "201-1", -1, "Fastboot mode",
     "the board at 201-1 cannot be named alone"},
    // The board's serial, a blank and more: fastboot pads it into its column.
    {"SerialAndMoreAlone", {fastboot_mode(SERIAL + " X")}, "", nullptr, -1, "Not detected",
     "no board in fastboot mode"},
    {"SerialAndMoreNamedByPort", {fastboot_mode(SERIAL + " X")}, "", "201-1", -1, "Not detected",
     "no board at port 201-1; nothing was sent"},
    {"SerialAndMoreBesideTheBoard", {fastboot_mode(SERIAL + " X"), fastboot_mode()}, "", nullptr, 1,
     "Fastboot mode", ""},
    {"TabInTheSerial", {fastboot_mode(SERIAL + "\tX")}, "", nullptr, -1, "Not detected", "no board in fastboot mode"},
    {"LookAlikeAlone", {fastboot_mode("X" + SERIAL + "X")}, "", nullptr, -1, "Not detected",
     "no board in fastboot mode"},
    // Listing lines whose port is no port path: never an address, and beside the
    // board they make its address unsafe to use.
    {"PortClimbsOut", {fastboot_mode()}, SERIAL + "     fastboot usb:../../x\n", nullptr, -1, "Fastboot mode",
     "fastboot lists a device it does not name clearly ('" + SERIAL + "     fastboot usb:../../x')"},
    {"PortIsAnOption", {fastboot_mode()}, SERIAL + "     fastboot usb:-s\n", nullptr, -1, "Fastboot mode",
     "does not name clearly"},
    {"PortHoldsAnEscape", {fastboot_mode()}, SERIAL + "     fastboot usb:201-1\x1b[2J\n", nullptr, -1,
     "Fastboot mode", "usb:201-1\\x1b[2J'"},
    {"PortInFullWidthDigits", {fastboot_mode()}, SERIAL + "     fastboot usb:\uff12\uff10\uff11-\uff11\n", nullptr, -1,
     "Fastboot mode", "does not name clearly"},
    {"PortHoldsABidiOverride", {fastboot_mode()}, SERIAL + "     fastboot usb:201-1\u202e\n", nullptr, -1,
     "Fastboot mode", "usb:201-1\\u{202e}'"},
    {"PortOfAHundredThousandDigits", {fastboot_mode()}, SERIAL + "     fastboot usb:" + LONG_PORT + "\n", nullptr, -1,
     "Fastboot mode", "does not name clearly"},
    {"TwoLinesAtTheBoardsPort", {fastboot_mode()}, AT_201_1, nullptr, -1, "Fastboot mode",
     "fastboot lists 2 devices at port 201-1"},
    {"HostileLineAlone", {}, SERIAL + "     fastboot usb:../../x\n", nullptr, -1, "Not detected",
     "no board in fastboot mode"},
};

// A folder for PATH: the real fastboot, or the stand-in that adds the row's lines to
// its listing and records every call.
struct Tools {
    explicit Tools(const std::string& extra) {
        if (extra.empty()) {
            EXPECT_TRUE(QFile::link("/usr/bin/fastboot", dir.filePath("fastboot")));
            return;
        }
        kv::uitest::write_file(dir.filePath("extra"), QByteArray::fromStdString(extra));
        kv::uitest::write_file(dir.filePath("fastboot"),
                               "#!/bin/sh\n"
                               "d=${0%/*}\n"
                               "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                               "if [ \"$1\" = devices ]; then /usr/bin/fastboot \"$@\" || exit; /bin/cat \"$d/extra\"; "
                               "exit 0; fi\n"
                               "exec /usr/bin/fastboot \"$@\"\n",
                               true);
    }
    // Every call of the stand-in other than the listing.
    QByteArray sends() const {
        QByteArray out;
        for (const QByteArray& line : kv::uitest::read_file(dir.filePath("calls")).split('\n'))
            if (!line.isEmpty() && line != "devices -l") out += line + '\n';
        return out;
    }
    QTemporaryDir dir;
};

struct Ran {
    int code = -1;
    QString out, err;
    std::string shown() const { return "exit " + std::to_string(code) + "\n" + (out + err).toStdString(); }
};

Ran kvboot(const Tools& tools, QStringList args, const char* port = nullptr) {
    if (port) args << "--port" << port;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", tools.dir.path());
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(KVBOOT_PATH, args);
    Ran r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "kvboot " << args.join(' ').toStdString() << " did not end";
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

class Addressing : public ::testing::TestWithParam<Row> {
protected:
    // A fresh bus with the row's devices: each front end erases a board of its own.
    VirtualBoard& bus() {
        vb_.reset();
        vb_.emplace();
        for (const DeviceSpec& d : GetParam().devices) vb_->add(d);
        return *vb_;
    }
    // Each device got the whole Erase if it is the target, and nothing otherwise.
    void expect_reached(const VirtualBoard& vb, const Tools& tools, const std::string& said) {
        const Row& r = GetParam();
        for (int id = 0; id < int(r.devices.size()); ++id) {
            SCOPED_TRACE("device " + std::to_string(id));
            if (id == r.target) {
                EXPECT_EQ(vb.commands_sent(id), ERASE_AS_RECEIVED) << said;
            } else {
                EXPECT_TRUE(vb.fastboot_commands(id).empty()) << said;
            }
        }
        if (r.target < 0) {
            EXPECT_EQ(tools.sends().toStdString(), "") << said;
        }
    }
    std::optional<VirtualBoard> vb_;
};

TEST_P(Addressing, NoDeviceTextMovesACommand) {
    const Row& r = GetParam();
    Tools tools(r.extra);

    {
        SCOPED_TRACE("kvboot");
        const VirtualBoard& vb = bus();
        const Ran status = kvboot(tools, {"status"}, r.port);
        const bool none_there = r.port && std::string(r.mode) == "Not detected";
        if (none_there) {
            EXPECT_EQ(status.code, 1) << status.shown();
            EXPECT_EQ(status.err, QStringLiteral("kvboot: no board at port %1\n").arg(r.port)) << status.shown();
        } else {
            EXPECT_EQ(status.code, 0) << status.shown();
            EXPECT_EQ(status.out, QString::fromLatin1(r.mode) + '\n') << status.shown();
        }
        const Ran erase = kvboot(tools, {"erase"}, r.port);
        EXPECT_EQ(erase.code, r.target >= 0 ? 0 : 1) << erase.shown();
        if (r.target < 0) {
            EXPECT_TRUE(erase.err.contains(QString::fromStdString(r.refusal))) << erase.shown();
            EXPECT_TRUE(erase.err.endsWith("nothing was sent\n")) << erase.shown();
            EXPECT_EQ(erase.out, "") << erase.shown();
        }
        expect_reached(vb, tools, erase.shown());
    }

    {
        SCOPED_TRACE("window");
        const VirtualBoard& vb = bus();
        const QByteArray saved_path = qgetenv("PATH");
        qputenv("PATH", tools.dir.path().toLocal8Bit());
        QFile::remove(tools.dir.filePath("calls"));
        auto w = kv::uitest::make_window();
        if (r.port) w->port = QString::fromLatin1(r.port);
        // The label settles within a few checks, however slow the tool is to start.
        w->check_ready();
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->label3->text() == QString::fromLatin1(r.mode); }, 20000))
            << w->label3->text().toStdString();
        EXPECT_EQ(w->button3->isEnabled(), r.target >= 0);
        kv::uitest::StderrCapture err;
        // Pressed whether or not the check enabled it.
        w->button3->setEnabled(true);
        w->button3->click();
        const QString log = w->text1->toPlainText();
        qputenv("PATH", saved_path);
        if (r.target >= 0) {
            EXPECT_TRUE(log.endsWith(kv::ui::framing_line(QStringLiteral(" erase done! ")) + '\n')) << log.toStdString();
        } else {
            EXPECT_TRUE(log.endsWith("nothing was sent\n")) << log.toStdString();
        }
        expect_reached(vb, tools, log.toStdString());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Addressing, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The list names only the board: a device whose serial begins with the board's is
// not called the board.
TEST(Listing, NamesTheBoardAloneBesideALookAlike) {
    VirtualBoard vb;
    vb.add(fastboot_mode(SERIAL + " X"));
    vb.add(fastboot_mode());
    Tools tools("");
    const Ran r = kvboot(tools, {"list", "--json"});
    EXPECT_EQ(r.code, 0) << r.shown();
    EXPECT_EQ(r.out, "[{\"port\": \"201-2\", \"mode\": \"fastboot\", \"serial\": \"" + QString::fromStdString(SERIAL) +
                         "\"}]\n")
        << r.shown();
}

// Two boards in Maskrom mode: the window names both and serves neither; started for
// one port, it serves that board alone.
TEST(TwoBoards, TheWindowNamesBothAndServesTheOneItIsGiven) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VirtualBoard vb;
    for (int k = 0; k < 2; ++k) {
        vb.add();
        vb.set_bl2(pattern_bytes(128 * 1024, uint32_t(90 + k)), {{65536, 65536}}, k);
    }
    const kv::Bytes image = pattern_bytes(128 * 1024, 91);  // the second board's
    const QString path = dir.filePath("image.bin");
    kv::uitest::write_file(path, QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())));
    Tools tools("");
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", tools.dir.path().toLocal8Bit());

    auto both = kv::uitest::make_window();
    both->fname = path;
    both->check_ready();
    EXPECT_EQ(both->label3->text(), QStringLiteral("2 boards in Maskrom mode: 201-1, 201-2"));
    EXPECT_EQ(both->label4->text(),
              QStringLiteral("Start the window with --port PATH to serve one of them (kvboot list shows the ports)"));
    EXPECT_FALSE(both->button2->isEnabled());
    EXPECT_FALSE(both->button3->isEnabled());
    // kvboot refuses as well, naming both.
    const Ran status = kvboot(tools, {"status"});
    EXPECT_EQ(status.code, 1) << status.shown();
    EXPECT_TRUE(status.err.startsWith("kvboot: 2 boards found; choose one with --port\n  201-1  Maskrom mode\n"
                                      "  201-2  Maskrom mode"))
        << status.shown();

    auto one = kv::uitest::make_window();
    one->port = QStringLiteral("201-2");
    one->fname = path;
    one->upload_options.pause = std::chrono::milliseconds(0);
    one->check_ready();
    EXPECT_EQ(one->label3->text(), QStringLiteral("Maskrom mode"));
    EXPECT_EQ(one->label4->text(), QString());
    ASSERT_TRUE(one->button2->isEnabled());
    one->button2->click();
    qputenv("PATH", saved_path);

    EXPECT_TRUE(vb.booted(1)) << vb.error(1) << one->text1->toPlainText().toStdString();
    EXPECT_TRUE(vb.wire(0).empty()) << to_string(vb.wire(0));
}

}  // namespace

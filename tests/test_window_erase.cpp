// The window's Erase through the real fastboot against the board in fastboot mode,
// with an unrelated fastboot device on the bus: what reaches which device, what the
// log says, and what the board does afterwards.
#include <gtest/gtest.h>

#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QPushButton>
#include <QLabel>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest/QTest>

#include <QElapsedTimer>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/erase.h"
#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"

namespace {

using namespace kv::vboard;
using kv::ui::framing_line;
using kv::uitest::make_window;
using kv::uitest::StderrCapture;

// The tool's report of each command as the board answers it, its times masked.
const QStringList reports = {
    "OKAY [t]\nFinished. Total time: t",
    "OKAY [t]\nFinished. Total time: t",
    "Erasing 'bootloader'                               (bootloader) erasing bootloader\nOKAY [t]\n"
    "Finished. Total time: t",
    "Erasing 'bootloader-boot0'                         (bootloader) erasing bootloader-boot0\nOKAY [t]\n"
    "Finished. Total time: t",
    "Erasing 'bootloader-boot1'                         (bootloader) erasing bootloader-boot1\nOKAY [t]\n"
    "Finished. Total time: t",
    "(bootloader) store init: the store is set up again\nOKAY [t]\nFinished. Total time: t",
    "Rebooting                                          OKAY [t]\nFinished. Total time: t",
};

QString masked(QString log) {
    log.replace(QRegularExpression(QStringLiteral("\\[ *[0-9.]+s\\]")), QStringLiteral("[t]"));
    log.replace(QRegularExpression(QStringLiteral("Total time: [0-9.]+s")), QStringLiteral("Total time: t"));
    return log;
}

QString lines(const QStringList& l) { return l.join(QLatin1Char('\n')) + QLatin1Char('\n'); }

}  // namespace

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QString opening() { return framing_line(QStringLiteral(" start erase ")); }
QString closing() { return framing_line(QStringLiteral(" erase done! ")); }

// The log of an Erase of the board at `port`: each command named as it goes out,
// then the tool's report or the failure line; `sent` commands in all.
QStringList erase_log(const QString& port, qsizetype sent, const std::map<qsizetype, QString>& failed = {}) {
    QStringList log{opening()};
    for (qsizetype i = 0; i < sent; ++i) {
        log << QStringLiteral("fastboot -s usb:%1 %2").arg(port, kv::board::erase_commands[i]);
        log << (failed.count(i) ? failed.at(i) : reports[i]);
    }
    return log;
}

TEST(EraseWithFastboot, ReachesTheBoardAloneAndSaysWhatFailed) {
    struct Case {
        const char* name;
        bool bystander_first;
        std::vector<FastbootFault> faults;
        size_t sent;                            // of ERASE_AS_RECEIVED, in order
        std::map<qsizetype, QString> failed;    // by command: its failure line
        QString end;                            // the closing line; %1 the board's port
        std::optional<DeviceSpec::Mode> after;  // where the board ends
    };
    const QString refused = QStringLiteral(
        "fastboot erase bootloader-boot0 failed: fastboot: exited with status 1: "
        "FAILED (remote: 'no such partition')");
    std::map<qsizetype, QString> all_refused;
    std::vector<FastbootFault> refuse_all;
    for (qsizetype i = 0; i < 7; ++i) {
        refuse_all.push_back(fastboot_fail(ERASE_AS_RECEIVED[size_t(i)], "locked"));
        all_refused[i] = QStringLiteral("fastboot %1 failed: fastboot: exited with status 1: FAILED (remote: 'locked')")
                             .arg(kv::board::erase_commands[i]);
    }
    const QString gone_after =
        QStringLiteral("Erase stopped: the board has gone: fastboot no longer lists a board at port %1; not sent: ");
    const std::vector<Case> cases = {
        {"all taken", true, {}, 7, {}, closing(), DeviceSpec::Mode::BootRom},
        {"all taken, the bystander plugged in last", false, {}, 7, {}, closing(), DeviceSpec::Mode::BootRom},
        {"one refused: the others still go, and a boot-loader copy is left",
         true,
         {fastboot_fail("erase:bootloader-boot0", "no such partition")},
         7,
         {{3, refused}},
         QStringLiteral("Erase failed: 1 of 7 commands failed"),
         DeviceSpec::Mode::Fastboot},
        {"all refused", false, refuse_all, 7, all_refused, QStringLiteral("Erase failed: 7 of 7 commands failed"),
         DeviceSpec::Mode::Fastboot},
        {"unplugged after the third",
         true,
         {fastboot_unplug_after("erase:bootloader")},
         3,
         {},
         gone_after + "erase bootloader-boot0, erase bootloader-boot1, oem store init 3, reboot",
         std::nullopt},
        {"unplugged after the first",
         false,
         {fastboot_unplug_after("flashing unlock")},
         1,
         {},
         gone_after + "flashing unlock_critical, erase bootloader, erase bootloader-boot0, erase bootloader-boot1, "
                      "oem store init 3, reboot",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard vb;
        const int first = c.bystander_first ? vb.add(bystander()) : -1;
        const int id = vb.add(fastboot_mode());
        const int other = c.bystander_first ? first : vb.add(bystander());
        const QString port = QStringLiteral("%1-%2").arg(BUS).arg(id + 1);
        for (const auto& f : c.faults) vb.inject(f, id);
        auto w = make_window();
        w->check_ready();
        ASSERT_EQ(w->label3->text(), QStringLiteral("Fastboot mode"));
        ASSERT_TRUE(w->button3->isEnabled());
        StderrCapture err;

        w->button3->click();

        const QString stderr_text = err.text();
        const QString end = c.end.contains(QLatin1String("%1")) ? c.end.arg(port) : c.end;
        EXPECT_EQ(masked(w->text1->toPlainText()), lines(erase_log(port, qsizetype(c.sent), c.failed) << end))
            << stderr_text.toStdString();
        EXPECT_EQ(vb.commands_sent(id),
                  std::vector<std::string>(ERASE_AS_RECEIVED.begin(), ERASE_AS_RECEIVED.begin() + c.sent));
        EXPECT_TRUE(vb.wire(other).empty()) << to_string(vb.wire(other));
        // Standard error keeps its line for each failure, and the closing one.
        for (const auto& [i, line] : c.failed)
            EXPECT_TRUE(stderr_text.contains("kv-usb-boot-helper: Erase: " + line)) << stderr_text.toStdString();
        EXPECT_EQ(stderr_text.contains("kv-usb-boot-helper: " + end), end != closing()) << stderr_text.toStdString();
        EXPECT_FALSE(w->usb_lock);

        // Rebooted as its store says, or gone.
        EXPECT_TRUE(vb.wait_for(c.after, 5000, id));
    }
}

// A board that stops answering: the command is given up after its time limit, and
// nothing more is sent.
TEST(EraseWithFastboot, ACommandWithoutAnAnswerEndsTheEraseAfterItsLimit) {
    VirtualBoard vb;
    const int id = vb.add(fastboot_mode());
    vb.inject(fastboot_no_answer("erase:bootloader"), id);
    auto w = make_window();
    w->erase_timeout_ms = 300;
    w->check_ready();
    ASSERT_TRUE(w->button3->isEnabled());
    StderrCapture err;
    QElapsedTimer took;
    took.start();

    w->button3->click();

    EXPECT_LT(took.elapsed(), 3000);
    const QString log = w->text1->toPlainText();
    EXPECT_TRUE(log.endsWith(
        QStringLiteral("Erase stopped: the board has gone: fastboot erase bootloader got no answer; not sent: "
                       "erase bootloader-boot0, erase bootloader-boot1, oem store init 3, reboot\n")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("fastboot erase bootloader failed: fastboot: no answer within 300 ms")))
        << log.toStdString();
    EXPECT_EQ(vb.commands_sent(id), std::vector<std::string>(ERASE_AS_RECEIVED.begin(), ERASE_AS_RECEIVED.begin() + 3));
    EXPECT_FALSE(w->usb_lock);
}

// The listing that finds the board for Erase may be slower than the window's mode
// check allows (a first start of the tool on a loaded or scanning machine): the Erase
// still goes to the board. The real fastboot, behind a wrapper that holds its second
// `devices -l` (the Erase's, after the check's) for a second.
TEST(EraseWithFastboot, ASlowListingStillFindsTheBoard) {
    VirtualBoard vb;
    const int id = vb.add(fastboot_mode());
    const QString real = QStandardPaths::findExecutable(QStringLiteral("fastboot"));
    ASSERT_FALSE(real.isEmpty());
    QTemporaryDir dir;
    kv::uitest::write_file(dir.filePath(QStringLiteral("fastboot")),
                           "#!/bin/sh\n"
                           "d=${0%/*}\n"
                           "if [ \"$*\" = 'devices -l' ] && [ ! -e \"$d/held\" ]; then\n"
                           "  if [ -e \"$d/checked\" ]; then : > \"$d/held\"; sleep 1; else : > \"$d/checked\"; fi\n"
                           "fi\n"
                           "exec '" + real.toUtf8() + "' \"$@\"\n",
                           true);
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", dir.path().toLocal8Bit() + ':' + saved_path);
    auto w = make_window();
    w->check_ready();
    ASSERT_TRUE(w->button3->isEnabled());

    w->button3->click();
    qputenv("PATH", saved_path);

    ASSERT_TRUE(QFile::exists(dir.filePath(QStringLiteral("held")))) << "the listing was not held";
    const QString log = w->text1->toPlainText();
    EXPECT_TRUE(log.endsWith(closing() + QLatin1Char('\n'))) << log.toStdString();
    EXPECT_EQ(vb.commands_sent(id), ERASE_AS_RECEIVED);
}

// The board leaves and another board with the same serial stays: that is not "still
// there", and it gets nothing.
TEST(EraseWithFastboot, AnotherBoardWithTheSameSerialIsNotTheOneThatLeft) {
    VirtualBoard vb;
    const int id = vb.add(fastboot_mode());
    vb.inject(fastboot_unplug_after("flashing unlock"), id);
    auto w = make_window();
    w->check_ready();
    ASSERT_TRUE(w->button3->isEnabled());
    // Plugged in while the first command's report is shown, before the next look.
    std::optional<int> second;
    QTimer plug;
    QObject::connect(&plug, &QTimer::timeout, [&] {
        if (!second && !vb.commands_sent(id).empty()) second = vb.add(fastboot_mode());
    });
    plug.start(1);

    w->button3->click();
    plug.stop();

    ASSERT_TRUE(second.has_value()) << "the second board was never plugged in";
    EXPECT_TRUE(vb.fastboot_commands(*second).empty());
    EXPECT_TRUE(vb.wire(*second).empty()) << to_string(vb.wire(*second));
    EXPECT_EQ(vb.commands_sent(id), std::vector<std::string>{ERASE_AS_RECEIVED[0]});
    EXPECT_TRUE(w->text1->toPlainText().contains(
        QStringLiteral("Erase stopped: the board has gone: fastboot no longer lists a board at port 201-1;")))
        << w->text1->toPlainText().toStdString();
}

TEST(EraseWithFastboot, NoBoardSerialListedSendsNothing) {
    VirtualBoard vb;
    // Its serial holds one of the board's, but it is neither: the check shows no board,
    // and an Erase pressed all the same sends nothing.
    const int id = vb.add(fastboot_mode("X1234567890Y"));
    auto w = make_window();
    w->check_ready();
    EXPECT_EQ(w->label3->text(), QStringLiteral("Not detected"));
    EXPECT_FALSE(w->button3->isEnabled());
    StderrCapture err;

    w->button3->setEnabled(true);
    w->button3->click();

    const QString cause = QStringLiteral(
        "Erase failed: fastboot lists no device with the board's serial (AMLG12A-KELMO-VESK or 1234567890): "
        "nothing was sent");
    EXPECT_EQ(w->text1->toPlainText(), lines({opening(), cause}));
    EXPECT_TRUE(err.text().contains(QStringLiteral("kv-usb-boot-helper: ") + cause));
    EXPECT_TRUE(vb.wire(id).empty()) << to_string(vb.wire(id));
    EXPECT_FALSE(w->usb_lock);
}

// The close comes once the first command's report is in the log: the Erase ends at
// its next tool, and nothing more reaches the board.
TEST(EraseWithFastboot, ClosingTheWindowEndsTheEraseBeforeItsNextCommand) {
    VirtualBoard vb;
    const int id = vb.add(fastboot_mode());
    auto w = make_window();
    w->master->show();
    w->check_ready();
    StderrCapture err;

    QObject::connect(w->text1, &QPlainTextEdit::textChanged, w->master, [&] {
        if (w->text1->toPlainText().count(QStringLiteral("Finished.")) == 1)
            QTimer::singleShot(0, [&] { w->master->close(); });
    });
    w->button3->click();

    EXPECT_TRUE(w->closed());
    EXPECT_EQ(vb.commands_sent(id), std::vector<std::string>(ERASE_AS_RECEIVED.begin(), ERASE_AS_RECEIVED.begin() + 1));
    EXPECT_EQ(masked(w->text1->toPlainText()),
              lines({opening(), QStringLiteral("fastboot -s usb:201-1 flashing unlock"), reports[0]}));
    EXPECT_FALSE(w->usb_lock);
    const QString text = err.text();
    EXPECT_TRUE(text.contains(QStringLiteral("kv-usb-boot-helper: Erase stopped: the window was closed\n")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("failed"))) << text.toStdString();
}

}  // namespace

namespace {

// The whole loop on one board: Run in Maskrom mode, the board comes back as its
// boot-loader's fastboot gadget, Erase, and the reboot brings it back in Maskrom mode.
TEST(EraseWithFastboot, RunThenEraseBringsTheBoardRoundToMaskrom) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const kv::Bytes image = pattern_bytes(65536 + 8192, 1);
    const QString path = dir.filePath(QStringLiteral("boot.bin"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
    }
    VirtualBoard vb;
    DeviceSpec spec;
    spec.after_boot = DeviceSpec::AfterBoot::Fastboot;
    const int id = vb.add(spec);
    vb.set_bl2(image, {{8192, 65536}}, id);
    auto w = make_window();
    w->upload_options.pause = std::chrono::milliseconds(0);
    w->fname = path;
    w->check_ready();
    ASSERT_EQ(w->label3->text(), QStringLiteral("Maskrom mode"));

    w->button2->click();
    EXPECT_TRUE(w->text1->toPlainText().contains(QStringLiteral("[BL2 END]")));
    EXPECT_EQ(vb.boots(id), 1u);
    // The checks after the Run follow the board through its restart.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->label3->text() == QStringLiteral("Fastboot mode"); }, 10000));
    EXPECT_TRUE(w->button3->isEnabled());

    w->button3->click();
    EXPECT_EQ(vb.commands_sent(id), ERASE_AS_RECEIVED);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->label3->text() == QStringLiteral("Maskrom mode"); }, 10000));
    EXPECT_TRUE(w->button2->isEnabled());
}

}  // namespace

// The window on Windows (offscreen platform, under Wine): Erase through the stand-in
// fastboot.exe in win32\, whose report comes with CR LF or, written through a file,
// CR CR LF; either way the log shows each of its lines once, with no empty line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "board/erase.h"
#include "system/paths.h"
#include "tests/support/ui_test_util.h"

namespace {

TEST(WinWindow, EraseLogsEachLineOfTheToolOnceWhateverItsLineEnds) {
    for (const QByteArray& end : {QByteArray("\r\n"), QByteArray("\r\r\n")}) {
        SCOPED_TRACE(end == "\r\n" ? "CR LF" : "CR CR LF");
        QTemporaryDir dir;
        ASSERT_TRUE(QDir(dir.path()).mkdir("win32"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(KV_STAND_IN), dir.filePath("win32/fastboot.exe")));
        auto put = [&](const char* name, const QByteArray& bytes) {
            QFile f(dir.filePath(QStringLiteral("win32/") + name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        put("fastboot.out", "AMLG12A-KELMO-VESK\tfastboot" + end);
        put("fastboot.reply", "OKAY [  0.001s]" + end + "Finished. Total time: 0.001s" + end);
        kv::system::set_basedir(dir.path());

        auto w = kv::uitest::make_window();
        w->start_erase();
        const QString log = w->text1->toPlainText();
        EXPECT_EQ(log.count(QStringLiteral("OKAY [  0.001s]\nFinished. Total time: 0.001s\n")),
                  kv::board::erase_commands.size())
            << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("\n\n"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QLatin1Char('\r')));
    }
}

// fastboot on Windows tells no port: with two boards in fastboot mode the window
// does not advise --port, which could name neither, and sends nothing.
TEST(WinWindow, TwoBoardsWithNoPortAreRefusedWithoutPortAdvice) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("win32"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KV_STAND_IN), dir.filePath("win32/fastboot.exe")));
    QFile out(dir.filePath("win32/fastboot.out"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("AMLG12A-KELMO-VESK\tfastboot\r\nAMLG12A-KELMO-VESK\tfastboot\r\n");
    out.close();
    kv::system::set_basedir(dir.path());

    auto w = kv::uitest::make_window();
    w->check_ready();
    EXPECT_EQ(w->label3->text().toStdString(), "2 boards in Fastboot mode: port unknown, port unknown");
    EXPECT_EQ(w->label4->text().toStdString(),
              "fastboot tells no port here: to erase one, unplug the others in fastboot mode");
    EXPECT_FALSE(w->button3->isEnabled());
    // Pressed all the same, as a press that came before the check.
    w->button3->setEnabled(true);
    w->button3->click();
    const QString log = w->text1->toPlainText();
    EXPECT_TRUE(log.contains(
        "Erase failed: 2 boards found (port unknown, port unknown), and fastboot tells no port here (on Windows "
        "it never does), so only one board in fastboot mode at a time can be served; unplug the "
        "others; nothing was sent"))
        << log.toStdString();
    EXPECT_FALSE(log.contains("--port")) << log.toStdString();
    QFile calls(dir.filePath("win32/fastboot.calls"));
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    EXPECT_EQ(calls.readAll(), "devices -l\ndevices -l\n");
}

}  // namespace

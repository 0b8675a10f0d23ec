// The window on Windows (offscreen platform, under Wine): Erase through the stand-in
// fastboot.exe in win32\, whose report comes with CR LF or, written through a file,
// CR CR LF; either way the log shows each of its lines once, with no empty line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include "board/tools.h"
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
        kv::board::set_basedir(dir.path());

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

}  // namespace

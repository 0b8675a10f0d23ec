// The window's Run ended by a stop signal: the upload stops at its next step, the
// board's interface is released, nothing is logged as a failure, and the event loop
// ends with 128 + the signal. A binary of its own: a stop signal stays noted for the
// rest of the process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>

#include <unistd.h>

#include "system/stop.h"
#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"
#include "ui/stop_signals.h"
#include "ui/window.h"

namespace {

using namespace kv::vboard;

// One board in Maskrom mode whose BL2 asks for a 128 KiB image, and that image
// written in dir; returns its path.
QString booting_board(VirtualBoard& board, const QTemporaryDir& dir) {
    board.add();
    const kv::Bytes image(128 * 1024, 0x33);
    board.set_bl2(image, {{65536, 65536}});
    const QString path = dir.filePath("image.bin");
    kv::uitest::write_file(path, QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())));
    return path;
}

TEST(WindowStop, ARunEndsOnSigtermWithTheBoardReleased) {
    VirtualBoard board;
    QTemporaryDir dir;
    const QString path = booting_board(board, dir);
    kv::uitest::ToolScripts tools;

    auto w = kv::uitest::make_window();
    kv::ui::end_loop_on_stop_signal(&kv::uitest::app());
    w->upload_options.pause = std::chrono::milliseconds(60000);  // unstopped, the Run would sit here
    w->fname = path;
    w->check_ready();
    ASSERT_TRUE(w->button2->isEnabled());
    QTimer::singleShot(0, w->button2, [&] { w->button2->click(); });
    // The signal comes as the board is told to start BL2, from outside the event
    // loop (the board's own thread), as from a terminal or a session's end.
    board.inject(no_answer([](const Transfer& t) {
        if (t.control && t.bRequest == 0x05) ::kill(::getpid(), SIGTERM);
        return false;
    }));
    // Should nothing end the loop, the test still ends.
    QTimer::singleShot(30000, [] { QCoreApplication::exit(-1); });
    const int loop = w->mainloop();

    EXPECT_EQ(loop, 128 + SIGTERM);
    EXPECT_EQ(kv::ui::exit_status(loop), 128 + SIGTERM);
    const QString log = w->text1->toPlainText();
    EXPECT_TRUE(log.contains("Running at 0xfffa0000...")) << log.toStdString();
    EXPECT_FALSE(log.contains("failed")) << log.toStdString();
    EXPECT_FALSE(log.contains("run done!")) << log.toStdString();
    const std::vector<WireEntry> wire = board.wire();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back().kind, WireEntry::Kind::Release);
    EXPECT_FALSE(board.booted());
    w.reset();
}

// A stop signal taken by the loop's notifier inside the first check, whose tool wait
// processes events, before any loop runs: mainloop ends at once all the same.
TEST(WindowStop, ASignalDuringTheFirstCheckEndsTheWindow) {
    VirtualBoard board;
    board.add(bystander());  // a device fastboot could list: the check starts the tool
    kv::uitest::ToolScripts tools;
    auto w = kv::uitest::make_window();
    kv::ui::end_loop_on_stop_signal(&kv::uitest::app());
    // Due at the wait's first look at events, which then takes the signal's notice.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    w->check_ready();
    QTimer::singleShot(10000, [] { QCoreApplication::exit(-1); });
    EXPECT_EQ(w->mainloop(), 128 + SIGTERM);
    w.reset();
}

// The first signal is noted, but the Run waits for a control request that the board
// never answers (the layer's limit is 3 s): a second one, of another kind, ends the
// program at once by its default action. In a process of its own.
void second_signal_during_a_run() {
    VirtualBoard board;
    QTemporaryDir dir;
    const QString path = booting_board(board, dir);
    kv::uitest::ToolScripts tools;
    auto w = kv::uitest::make_window();
    kv::ui::end_loop_on_stop_signal(&kv::uitest::app());
    w->fname = path;
    w->check_ready();
    QTimer::singleShot(0, w->button2, [&] { w->button2->click(); });
    board.inject(no_answer([](const Transfer& t) {
        if (!t.control || t.bRequest != 0x20) return false;
        ::kill(::getpid(), SIGTERM);
        ::usleep(200000);
        ::kill(::getpid(), SIGINT);
        return true;
    }));
    QTimer::singleShot(30000, [] { QCoreApplication::exit(-1); });
    w->mainloop();
}

TEST(WindowStopDeathTest, ASecondSignalEndsTheWindowAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(second_signal_during_a_run(), ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace

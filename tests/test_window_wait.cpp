// The window while it waits for a tool: it paints, resizes and takes its close, while
// neither the state check nor an action starts inside another. The tools are scripts
// that note each start and whether a tool of theirs was still running then.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <csignal>
#include <memory>

#include "system/process.h"
#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"
#include "ui/window.h"

namespace {

using kv::uitest::make_window;
using kv::uitest::read_file;
using kv::uitest::StderrCapture;
using kv::uitest::write_file;

// `fastboot` and `lsusb` first on PATH. Each start is checked against the starts
// before it: one still running means a tool was started inside another's wait, and
// is written to .overlaps. fastboot lists the board after .delay seconds; with .hang
// present an erase command waits for ever, its pid in .hung.
class Tools {
public:
    Tools() {
        saved_path_ = qgetenv("PATH");
        const QByteArray prologue =
            "#!/bin/sh\n"
            "d=${0%/*}\n"
            "for p in $(cat \"$d/.running\" 2>/dev/null); do\n"
            "  kill -0 $p 2>/dev/null && echo \"${0##*/} $* while $p runs\" >> \"$d/.overlaps\"\n"
            "done\n"
            "echo $$ >> \"$d/.running\"\n"
            "echo \"${0##*/} $*\" >> \"$d/.calls\"\n";
        write_file(dir() + "/fastboot",
                   prologue +
                       "[ \"$1\" = -s ] && shift 2\n"
                       "case $1 in\n"
                       "devices) /bin/sleep $(cat \"$d/.delay\" 2>/dev/null || echo 0)\n"
                       "         printf 'AMLG12A-KELMO-VESK\\tfastboot\\n';;\n"
                       "erase) if [ -e \"$d/.hang\" ]; then echo $$ > \"$d/.hung\"; exec /bin/sleep 120; fi\n"
                       "       echo OKAY;;\n"
                       "*) echo OKAY;;\n"
                       "esac\n",
                   true);
        write_file(dir() + "/lsusb", prologue, true);
        qputenv("PATH", (dir() + ":" + QString::fromLocal8Bit(saved_path_)).toLocal8Bit());
    }
    ~Tools() { qputenv("PATH", saved_path_); }
    QString dir() const { return tmp_.path(); }
    void delay(const char* seconds) { write_file(dir() + "/.delay", seconds); }
    void hang() { write_file(dir() + "/.hang", ""); }
    QString overlaps() const { return QString::fromUtf8(read_file(dir() + "/.overlaps")); }
    QString calls() const { return QString::fromUtf8(read_file(dir() + "/.calls")); }
    pid_t hung() const { return read_file(dir() + "/.hung").trimmed().toInt(); }

private:
    QTemporaryDir tmp_;
    QByteArray saved_path_;
};

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Runs the event loop until done() holds, for at most ms.
bool loop_until(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Counts the paints of a widget.
class Paints : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return QObject::eventFilter(o, e);
    }
};

// A state check held up by a tool that hangs: the window still resizes and paints.
TEST(ToolWait, TheWindowPaintsAndResizesWhileACheckWaits) {
    kv::vboard::VirtualBoard vb;
    vb.add(kv::vboard::bystander());  // a device fastboot could list: the check asks the stand-in
    Tools tools;
    write_file(tools.dir() + "/fastboot", "#!/bin/sh\nexec /bin/sleep 120\n", true);
    auto w = make_window();
    w->master->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->master));
    Paints paints;
    w->text1->viewport()->installEventFilter(&paints);
    QSize during;
    int painted_during = -1;
    // Inside the check's wait for fastboot: a resize and a change of the log.
    QTimer::singleShot(100, [&] {
        w->master->resize(900, 700);
        w->text1->appendPlainText(QStringLiteral("a line"));
        QTimer::singleShot(100, [&] {
            during = w->master->size();
            painted_during = paints.count;
        });
    });
    paints.count = 0;
    w->check_ready();  // fastboot, cut off at the check's limit
    EXPECT_EQ(during, QSize(900, 700));
    EXPECT_GE(painted_during, 1);
}

// A close while an erase command hangs ends that tool and the Erase at once, and the
// event loop with them. Meanwhile the checks that fall due start no tool, and neither
// does a check called on top of them.
TEST(ToolWait, ACloseDuringAHungEraseCommandEndsItAtOnce) {
    kv::vboard::VirtualBoard vb;
    vb.add(kv::vboard::bystander());  // a device fastboot could list: the check asks the stand-in
    Tools tools;
    tools.hang();
    auto w = make_window();
    w->master->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->master));
    w->check_ready();
    ASSERT_EQ(w->label3->text(), QStringLiteral("Fastboot mode"));
    StderrCapture err;

    QElapsedTimer since_close;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!alive(tools.hung())) return;
        watch.stop();
        // A few checks fall due while the command hangs; one more called directly.
        QTimer::singleShot(300, [&] {
            w->check_ready();
            since_close.start();
            w->master->close();
        });
    });
    watch.start(10);
    bool cut_off = false;
    QTimer::singleShot(0, [&] { w->button3->click(); });
    QTimer::singleShot(30000, [&] {
        cut_off = true;
        QCoreApplication::exit(1);
    });
    const int status = QApplication::exec();
    const qint64 took = since_close.isValid() ? since_close.elapsed() : -1;

    EXPECT_FALSE(cut_off);
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, 0);
    // 100 ms, and a margin for a loaded machine.
    EXPECT_LT(took, 500);
    EXPECT_FALSE(alive(tools.hung())) << "the hung command outlived the Erase";
    EXPECT_FALSE(w->usb_lock);
    EXPECT_EQ(tools.overlaps(), "");
    const QString text = err.text();
    EXPECT_TRUE(text.contains(QStringLiteral("kv-usb-boot-helper: Erase stopped: the window was closed\n")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("failed"))) << text.toStdString();
}

// Two chains of checks, the second coming due inside the first's wait for its tool,
// and a press of Erase inside a check: no tool starts inside another's wait. The
// press is taken once the check has ended.
TEST(ToolWait, NeitherACheckNorAnActionStartsInsideACheck) {
    kv::vboard::VirtualBoard vb;
    vb.add(kv::vboard::bystander());  // a device fastboot could list: the check asks the stand-in
    Tools tools;
    tools.delay("0.2");
    auto w = make_window();
    w->check_ready();  // the chain
    ASSERT_EQ(w->label3->text(), QStringLiteral("Fastboot mode"));
    QTimer::singleShot(50, [&] { w->check_ready(); });  // a second chain, due inside the first's wait
    EXPECT_TRUE(loop_until([&] { return tools.calls().count('\n') >= 6; }));
    EXPECT_EQ(tools.overlaps(), "");

    // Erase pressed while a check waits for fastboot: the newest tool still runs.
    bool pressed = false;
    QTimer press;
    QObject::connect(&press, &QTimer::timeout, [&] {
        const QList<QByteArray> pids = read_file(tools.dir() + "/.running").split('\n');
        if (pids.size() < 2 || !alive(pids[pids.size() - 2].toInt())) return;
        press.stop();
        pressed = true;
        w->button3->click();
    });
    press.start(5);
    EXPECT_TRUE(loop_until([&] { return pressed; }));
    EXPECT_TRUE(loop_until([&] { return tools.calls().contains(QStringLiteral("-s AMLG12A-KELMO-VESK reboot")); }));
    EXPECT_TRUE(loop_until([&] { return !w->usb_lock; }));
    EXPECT_EQ(tools.overlaps(), "");
    EXPECT_EQ(tools.calls().count(QStringLiteral("flashing unlock_critical")), 1);
}

}  // namespace

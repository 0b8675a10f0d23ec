// The real window driven in-process on the offscreen platform: the state check
// against the emulated bus and tool scripts on PATH, Select through the real file
// dialog, Run against the virtual board,
// the USB lock, and closing the window while an action runs.
#include <gtest/gtest.h>

#include "upload/image.h"
#include "board/erase.h"

#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/layout_check.h"
#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"
#include "ui/geometry.h"

namespace {

using kv::ui::framing_line;
using kv::ui::tips;
using kv::uitest::make_window;
using kv::uitest::read_file;
using kv::uitest::StderrCapture;
using kv::uitest::ToolScripts;
using kv::uitest::write_file;

using kv::vboard::Bl2Request;
using kv::vboard::VirtualBoard;

// The emulated bus, with the boot ROM on it or empty. Made first in every test, so
// that no probe ever sees the machine's own USB.
struct Board {
    explicit Board(bool bootrom) : rom(bootrom) {
        if (rom) vb.add();
    }
    // A phone in fastboot mode: with a device that fastboot could list on the bus,
    // the check asks the tool (here the script) what it lists.
    void listable() { vb.add(kv::vboard::bystander()); }
    // Nothing was sent to the boot ROM: finding it sends nothing.
    bool untouched() const { return !rom || vb.wire().empty(); }

    VirtualBoard vb;
    bool rom;
};

// Waits, processing events, until pred holds or a generous bound has passed.
bool wait_for(const std::function<bool()>& pred, int ms = 10000) { return QTest::qWaitFor(pred, ms); }

// Answers the next modal file dialog: polls for it (bounded) from a timer, since
// the dialog runs its own event loop inside select_file. A dialog still open a while
// after its answer (a loaded machine's file model may not have caught up) is answered
// again; one that never comes, or never closes, is a failure and is rejected, so that
// the test never waits for ever.
void answer_dialog(std::function<void(QFileDialog*)> act) {
    auto* timer = new QTimer;
    struct State {
        int ticks = 0;
        int since_answer = -1;  // ticks since the last answer; -1: none yet
        QPointer<QFileDialog> answered;
    };
    auto st = std::make_shared<State>();
    QObject::connect(timer, &QTimer::timeout, [timer, st, act] {
        ++st->ticks;
        auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // Closed (or already gone) since its answer: done.
        if (st->since_answer >= 0 && (!st->answered || !st->answered->isVisible())) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        if (st->ticks > 6000) {
            // A minute: the dialog never came, or never took its answer. Whatever
            // holds the screen instead (a message box of the dialog's) is named.
            timer->stop();
            timer->deleteLater();
            QWidget* modal = QApplication::activeModalWidget();
            std::string holder = modal ? modal->metaObject()->className() : "nothing";
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                holder += " saying '" + box->text().toStdString() + "'";
                box->reject();
            }
            if (dlg) dlg->reject();
            if (st->answered) st->answered->reject();
            ADD_FAILURE() << (st->since_answer >= 0 ? "the file dialog did not close" : "no file dialog appeared")
                          << "; the modal widget: " << holder;
            return;
        }
        if (!dlg) return;
        if (st->since_answer >= 0 && ++st->since_answer < 100) return;
        st->answered = dlg;
        st->since_answer = 0;
        // selectFile leaves the file name alone while the name's field has the focus,
        // which it takes once the dialog is active: on a loaded machine, before the
        // answer comes, and then no answer would ever take.
        if (QWidget* focused = dlg->focusWidget()) focused->clearFocus();
        act(dlg);
    });
    timer->start(10);
}

QStringList log_lines(const kv::ui::Window& w) { return w.text1->toPlainText().split(QLatin1Char('\n')); }

// ---- The state check ------------------------------------------------------

// One row per sight of the bus: the boot ROM at 201-1 (m), what fastboot lists, the
// board in USB disk mode as a device of its own (u, at the next port), a file chosen
// (s). Devices at one port are one board; at two ports, two boards.
enum class Hint { none, tips, several, erase_off };

struct Row {
    const char* name;
    bool m;
    const char* listing;
    bool u, s;
    const char* label;
    Hint hint;
    bool run, erase;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const char* const AT_ROM = "AMLG12A-KELMO-VESK     fastboot usb:201-1\n";
const char* const AWAY = "AMLG12A-KELMO-VESK     fastboot usb:1-4\n";

const Row rows[] = {
    {"FastbootBesideBootRomWithFile", true, AT_ROM, false, true, "Fastboot mode", Hint::none, true, true},
    {"FastbootBesideBootRomNoFile", true, AT_ROM, false, false, "Fastboot mode", Hint::none, false, true},
    {"FastbootAlone", false, AWAY, false, true, "Fastboot mode", Hint::none, false, true},
    {"UsbDiskAlone", false, nullptr, true, true, "USB disk mode", Hint::none, false, false},
    {"BootRomWithFile", true, nullptr, false, true, "Maskrom mode", Hint::none, true, false},
    {"BootRomNoFile", true, nullptr, false, false, "Maskrom mode", Hint::none, false, false},
    {"Nothing", false, nullptr, false, true, "Not detected", Hint::tips, false, false},
    // Two boards: neither is served.
    {"BootRomAndUsbDiskAtTwoPorts", true, nullptr, true, true, "2 boards: 201-1 (Maskrom mode), 201-2 (USB disk mode)",
     Hint::several, false, false},
    {"BootRomAndFastbootAtTwoPorts", true, AWAY, false, true, "2 boards: 1-4 (Fastboot mode), 201-1 (Maskrom mode)",
     Hint::several, false, false},
    // Serials that are not the board's whole.
    {"LookAlikeAlone", false, "XAMLG12A-KELMO-VESKX   fastboot usb:1-4\n", false, true, "Not detected", Hint::tips,
     false, false},
    {"SerialAndMoreAlone", false, "AMLG12A-KELMO-VESK X   fastboot usb:1-4\n", false, true, "Not detected",
     Hint::tips, false, false},
    // A device whose serial fastboot's -s would take for the board's address.
    {"BystanderNamedLikeThePort", false, "AMLG12A-KELMO-VESK     fastboot usb:1-4\nusb:1-4                fastboot usb:1-5\n",
     false, true, "Fastboot mode", Hint::erase_off, false, false},
};

class StateCheck : public ::testing::TestWithParam<Row> {};

TEST_P(StateCheck, ShowsTheModeAndSetsTheButtons) {
    const Row r = GetParam();
    Board board(r.m);
    if (r.u) board.vb.add(kv::vboard::usb_disk());
    ToolScripts tools;
    if (r.listing) {
        tools.devices(r.listing);
        board.listable();
    }
    auto w = make_window();
    if (r.s) w->fname = QStringLiteral("/any/boot.bin");
    // The buttons start enabled, so a disabled one was the check's doing.
    ASSERT_TRUE(w->button2->isEnabled());
    ASSERT_TRUE(w->button3->isEnabled());

    w->check_ready();

    EXPECT_EQ(w->label3->text(), QString::fromLatin1(r.label));
    switch (r.hint) {
        case Hint::none: EXPECT_EQ(w->label4->text(), QString()); break;
        case Hint::tips: EXPECT_EQ(w->label4->text(), tips); break;
        case Hint::several:
            EXPECT_EQ(w->label4->text(),
                      QStringLiteral("Start the window with --port PATH to serve one of them (kvboot list shows the "
                                     "ports)"));
            break;
        case Hint::erase_off:
            EXPECT_EQ(w->label4->text(),
                      QStringLiteral("Erase is off: the device at 1-5 has the serial 'usb:1-4', which fastboot could "
                                     "take for the board's address usb:1-4"));
            break;
    }
    EXPECT_EQ(w->button2->isEnabled(), r.run);
    EXPECT_EQ(w->button3->isEnabled(), r.erase);
    // USB disk mode comes from the USB scan the check makes anyway.
    EXPECT_EQ(tools.lsusb_calls(), 0);
    EXPECT_TRUE(board.untouched());
}

INSTANTIATE_TEST_SUITE_P(Table, StateCheck, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// What a device says of itself reaches the hint (the reason Erase is off), cut short
// by the model: the window keeps its size, the hint wraps within it rather than being
// cut off where it has blanks, and the tooltip has the whole of it.
TEST(StateCheckHint, DeviceTextWrapsWithinTheWindow) {
    QString words = QStringLiteral("usb:");
    for (int i = 0; i < 150; ++i) words += QStringLiteral("word ");
    const struct {
        QString serial;
        bool fits;  // an unbroken word wider than the window cannot wrap
    } cases[] = {{words.trimmed(), true}, {QStringLiteral("usb:") + QString(400, QLatin1Char('W')), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial.left(12).toStdString());
        Board board(false);
        ToolScripts tools;
        tools.devices((QStringLiteral("AMLG12A-KELMO-VESK     fastboot usb:1-4\n") + c.serial +
                       QStringLiteral("  fastboot usb:1-5\n"))
                          .toUtf8());
        board.listable();
        auto w = make_window();
        w->master->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->master));
        const QSize before = w->master->size();

        w->check_ready();
        QCoreApplication::processEvents();

        const QString hint = w->label4->text();
        ASSERT_TRUE(hint.startsWith(QStringLiteral("Erase is off: the device at 1-5 has the serial '") +
                                    c.serial.left(40)))
            << hint.toStdString();
        EXPECT_EQ(w->label4->toolTip(), hint);
        EXPECT_EQ(w->master->size(), before);
        EXPECT_FALSE(w->button3->isEnabled());
        if (c.fits) {
            EXPECT_EQ(kv::uitest::layout_faults(w->master).join(QLatin1Char('\n')).toStdString(), "");
        }
    }
}

TEST(StateCheckChain, FollowsTheBoardWithoutFurtherCalls) {
    Board board(false);
    ToolScripts tools;
    auto w = make_window();
    w->check_ready();
    ASSERT_EQ(w->label3->text(), QStringLiteral("Not detected"));
    // Nothing on USB that fastboot could list: the tool is not started for it.
    EXPECT_EQ(tools.fastboot_calls(), QByteArray());

    tools.devices(ToolScripts::board_listing());
    board.listable();
    EXPECT_TRUE(wait_for([&] { return w->label3->text() == QStringLiteral("Fastboot mode"); }));
    EXPECT_TRUE(tools.fastboot_calls().startsWith("devices -l\n")) << tools.fastboot_calls().toStdString();
    EXPECT_TRUE(w->button3->isEnabled());
    EXPECT_EQ(w->label4->text(), QString());

    tools.devices("");
    const int disk = board.vb.add(kv::vboard::usb_disk());
    EXPECT_TRUE(wait_for([&] { return w->label3->text() == QStringLiteral("USB disk mode"); }));
    EXPECT_FALSE(w->button3->isEnabled());

    board.vb.unplug(disk);
    EXPECT_TRUE(wait_for([&] { return w->label3->text() == QStringLiteral("Not detected"); }));
    EXPECT_EQ(w->label4->text(), tips);
}

// A tool missing from PATH hides a mode: the log says so once, and again only once
// it was back and went away again. The checks go on as the probes say.
TEST(StateCheckChain, AMissingToolIsSaidOnceInTheLog) {
    Board board(false);
    ToolScripts tools;
    qputenv("PATH", tools.dir().toLocal8Bit());  // the scripts alone
    const QString fastboot = tools.dir() + QStringLiteral("/fastboot");
    ASSERT_TRUE(QFile::rename(fastboot, fastboot + QStringLiteral(".away")));
    auto w = make_window();
    const QString line =
        QStringLiteral("fastboot not found on PATH: fastboot mode cannot be seen (Debian package: fastboot)\n");

    w->check_ready();
    w->check_ready();
    EXPECT_EQ(w->text1->toPlainText(), line);
    EXPECT_EQ(w->label3->text(), QStringLiteral("Not detected"));
    // No boot-key advice while fastboot mode cannot be seen: the board may be in it.
    EXPECT_EQ(w->label4->text(), QString());

    ASSERT_TRUE(QFile::rename(fastboot + QStringLiteral(".away"), fastboot));
    w->check_ready();
    EXPECT_EQ(w->text1->toPlainText(), line);
    ASSERT_TRUE(QFile::rename(fastboot, fastboot + QStringLiteral(".away")));
    w->check_ready();
    EXPECT_EQ(w->text1->toPlainText(), line + line);

    // USB disk mode is seen on USB itself: lsusb is not needed.
    QFile::remove(tools.dir() + QStringLiteral("/lsusb"));
    w->check_ready();
    EXPECT_EQ(w->text1->toPlainText(), line + line);
}

// The tool found at one check and gone at the next, however it went: the next check
// says so, as a search of PATH at every check would. PATH holds one entry, a link to
// a folder where fastboot is a link to the file, as Debian's /usr/bin/fastboot is.
TEST(StateCheckChain, AToolGoneIsMissedAtTheNextCheck) {
    const struct {
        const char* how;
        std::function<void(const QString& root)> go;
    } cases[] = {
        {"the file renamed",
         [](const QString& r) { ASSERT_TRUE(QFile::rename(r + "/real/fastboot", r + "/real/fastboot.away")); }},
        {"the file no longer executable",
         [](const QString& r) { ASSERT_EQ(::chmod(qPrintable(r + "/real/fastboot"), 0644), 0); }},
        {"the file now a folder",
         [](const QString& r) {
             ASSERT_TRUE(QFile::remove(r + "/real/fastboot"));
             ASSERT_TRUE(QDir(r).mkpath("real/fastboot"));
         }},
        {"the link removed", [](const QString& r) { ASSERT_TRUE(QFile::remove(r + "/via/fastboot")); }},
        {"the file's folder renamed", [](const QString& r) { ASSERT_TRUE(QDir(r).rename("real", "real.away")); }},
        {"the PATH entry's link pointed elsewhere",
         [](const QString& r) {
             ASSERT_EQ(::symlink("empty", qPrintable(r + "/bin.new")), 0);
             ASSERT_EQ(::rename(qPrintable(r + "/bin.new"), qPrintable(r + "/bin")), 0);
         }},
        {"PATH changed", [](const QString& r) { qputenv("PATH", (r + "/empty").toLocal8Bit()); }},
    };
    const QString line =
        QStringLiteral("fastboot not found on PATH: fastboot mode cannot be seen (Debian package: fastboot)\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Board board(false);
        ToolScripts tools;  // restores PATH
        QTemporaryDir dir;
        const QString r = dir.path();
        ASSERT_TRUE(QDir(r).mkpath("real") && QDir(r).mkpath("via") && QDir(r).mkpath("empty"));
        write_file(r + "/real/fastboot", "#!/bin/sh\nexit 0\n", true);
        ASSERT_EQ(::symlink("../real/fastboot", qPrintable(r + "/via/fastboot")), 0);
        ASSERT_EQ(::symlink("via", qPrintable(r + "/bin")), 0);
        qputenv("PATH", (r + "/bin").toLocal8Bit());
        auto w = make_window();
        w->check_ready();
        w->check_ready();
        ASSERT_EQ(w->text1->toPlainText(), QString());
        c.go(r);
        w->check_ready();
        EXPECT_EQ(w->text1->toPlainText(), line);
    }
}

// A board that leaves and comes back at its port in another mode between two checks
// is seen as it is now: a device in the place of another is a device of its own,
// not what the scan saw there before. The real fastboot, which drives the board.
TEST(StateCheckChain, ABoardBackAtItsPortInAnotherModeIsSeenAsItIsNow) {
    const QByteArray saved_path = qgetenv("PATH");
    qputenv("PATH", "/usr/bin:/bin");
    const kv::Bytes image = kv::vboard::pattern_bytes(65536 + 4096, 1);
    QTemporaryDir dir;
    const QString boot = dir.filePath(QStringLiteral("boot.bin"));
    write_file(boot, QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())));
    using Mode = kv::vboard::DeviceSpec::Mode;
    const struct {
        const char* how;
        bool rom;  // else fastboot mode, with its boot-loader erased
        Mode back;
        const char* before;
        const char* after;
    } cases[] = {
        {"booted from the boot ROM into fastboot mode", true, Mode::Fastboot, "Maskrom mode", "Fastboot mode"},
        {"erased in fastboot mode and back in the boot ROM", false, Mode::BootRom, "Fastboot mode", "Maskrom mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        VirtualBoard vb;
        kv::vboard::DeviceSpec spec = c.rom ? kv::vboard::DeviceSpec{} : kv::vboard::fastboot_mode();
        spec.after_boot = kv::vboard::DeviceSpec::AfterBoot::Fastboot;
        spec.restart_ms = 0;
        const int id = vb.add(spec);
        if (c.rom) vb.set_bl2(image, {{4096, 65536}}, id);
        auto w = make_window();
        w->check_ready();
        ASSERT_EQ(w->label3->text(), QString::fromLatin1(c.before));
        // Neither scans USB: no check runs until the board is back.
        if (c.rom) {
            kv::upload::UploadOptions options;
            options.pause = std::chrono::milliseconds(0);
            kv::upload::aml_flash(
                boot, [](const kv::upload::UploadEvent&) {}, options);
        } else {
            const kv::board::EraseEnd end = kv::board::erase_board(
                {kv::board::Mode::fastboot, QStringLiteral("201-1"), QString()}, [](const kv::board::EraseEvent&) {});
            ASSERT_EQ(end.failed, 0);
        }
        ASSERT_TRUE(vb.wait_for(c.back, 10000, id));
        w->check_ready();
        EXPECT_EQ(w->label3->text(), QString::fromLatin1(c.after));
    }
    qputenv("PATH", saved_path);
}

// The fastboot listing starts only while USB shows a device that fastboot could list:
// how many times the tool starts in three checks, for each bus, and the label, which
// is the same as if the tool had been asked every time.
TEST(StateCheckGate, TheToolStartsOnlyForADeviceItCouldList) {
    kv::vboard::DeviceSpec other_disk = kv::vboard::usb_disk();
    other_disk.vid = 0x0781;  // a USB stick of another maker
    other_disk.pid = 0x5567;
    const struct {
        const char* bus;
        std::vector<kv::vboard::DeviceSpec> devices;
        QByteArray listing;  // what the tool would list
        int starts;
        const char* label;
    } cases[] = {
        {"nothing", {}, "", 0, "Not detected"},
        {"the board in Maskrom mode", {kv::vboard::DeviceSpec{}}, "", 0, "Maskrom mode"},
        {"the board in USB disk mode", {kv::vboard::usb_disk()}, "", 0, "USB disk mode"},
        {"a USB disk of other ids", {other_disk}, "", 0, "Not detected"},
        {"the board in fastboot mode", {kv::vboard::fastboot_mode()},
         "AMLG12A-KELMO-VESK     fastboot usb:201-1\n", 3, "Fastboot mode"},
        {"a phone in fastboot mode", {kv::vboard::bystander()}, "ZY22BYSTND             fastboot usb:201-1\n", 3,
         "Not detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bus);
        VirtualBoard vb;
        for (const kv::vboard::DeviceSpec& d : c.devices) vb.add(d);
        ToolScripts tools;
        tools.devices(c.listing);
        auto w = make_window();
        for (int i = 0; i < 3; ++i) w->check_ready();
        EXPECT_EQ(tools.fastboot_calls().count("devices -l\n"), c.starts) << tools.fastboot_calls().toStdString();
        EXPECT_EQ(w->label3->text(), QString::fromLatin1(c.label));
    }
}

// ---- Start-up and layout ------------------------------------------------------

// Enter and Return press the button that has the focus, as Space does.
TEST(Keys, EnterAndReturnPressTheFocusedButton) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        Board board(false);
        ToolScripts tools;
        auto w = make_window();
        w->master->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->master));
        w->button3->setEnabled(true);
        w->button3->setFocus();
        QTest::keyClick(w->button3, key);
        // The Erase ran: its opening line, then why it sent nothing.
        EXPECT_TRUE(w->text1->toPlainText().startsWith(framing_line(QStringLiteral(" start erase ")) + '\n'))
            << w->text1->toPlainText().toStdString();
    }
}

TEST(Startup, TitleIconPlacementAndLayout) {
    Board board(false);
    auto w = make_window();
    EXPECT_EQ(w->master->windowTitle(), QStringLiteral("KV USB Boot Helper V1.0.0"));
    EXPECT_FALSE(w->master->windowIcon().isNull());
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    // Placed on the screen it is on, by the size of that screen.
    const QSize screen = w->master->screen()->size();
    const kv::ui::Placement p = kv::ui::center_on_screen(screen.width(), screen.height(), 810, 640);
    EXPECT_EQ(w->master->size(), QSize(810, 640));
    EXPECT_EQ(w->master->pos(), QPoint(p.x, p.y));

    w->master->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->master));
    auto at = [&](const QWidget* x) { return x->mapTo(w->master, QPoint(0, 0)); };
    // Rows from top to bottom, and each row from left to right.
    EXPECT_LT(at(w->label1).y(), at(w->label3).y());
    EXPECT_LT(at(w->label3).y(), at(w->text1).y());
    EXPECT_LT(at(w->text1).y(), at(w->label4).y());
    EXPECT_LT(at(w->label1).x(), at(w->button1).x());
    EXPECT_LT(at(w->button2).x(), at(w->button3).x());
    EXPECT_EQ(at(w->scroll1).x(), at(w->text1).x() + w->text1->width());
    EXPECT_EQ(at(w->scroll1).y(), at(w->text1).y());
    EXPECT_EQ(w->scroll1->height(), w->text1->height());
    // Nothing cut off, no text larger than its widget, nothing on top of another.
    EXPECT_EQ(kv::uitest::layout_faults(w->master).join('\n').toStdString(), "");

    // 24 lines high: 24 lines fill the view, a 25th makes it scroll.
    QStringList lines;
    for (int i = 1; i <= 24; ++i) lines << QStringLiteral("line %1").arg(i);
    w->text1->setPlainText(lines.join('\n'));
    EXPECT_EQ(w->scroll1->maximum(), 0);
    w->text1->appendPlainText(QStringLiteral("line 25"));
    EXPECT_EQ(w->scroll1->maximum(), 1);
    // Linked both ways.
    w->scroll1->setValue(1);
    EXPECT_EQ(w->text1->verticalScrollBar()->value(), 1);
    w->text1->verticalScrollBar()->setValue(0);
    EXPECT_EQ(w->scroll1->value(), 0);
}

// ---- Select -----------------------------------------------------------------

TEST(Select, ChoosingAFileEnablesRunAtTheNextCheckNotAtOnce) {
    Board board(true);
    ToolScripts tools;
    QTemporaryDir tmp;
    const QString nested = tmp.path() + QStringLiteral("/images/vesk 2/u-boot.bin");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(nested).path()));
    write_file(nested, QByteArray(4096, '\0'));
    auto w = make_window();
    w->check_ready();
    ASSERT_EQ(w->label3->text(), QStringLiteral("Maskrom mode"));
    ASSERT_FALSE(w->button2->isEnabled());

    answer_dialog([&](QFileDialog* dlg) {
        dlg->selectFile(nested);
        QMetaObject::invokeMethod(dlg, "accept");
    });
    w->button1->click();

    EXPECT_EQ(w->fname, std::optional<QString>(nested));
    EXPECT_EQ(w->label1->text(), QStringLiteral("u-boot.bin"));
    EXPECT_FALSE(w->button2->isEnabled());
    EXPECT_EQ(w->text1->toPlainText(), QString()) << "a file that Run takes is selected without a word";
    EXPECT_TRUE(wait_for([&] { return w->button2->isEnabled(); }));
}

// A file that Run will refuse is told at Select, in Run's own words, and stays
// selected: Run reads the file afresh, and refuses it then.
TEST(Select, AFileRunWillRefuseIsToldInRunsWordsAndKept) {
    const QString select_says = QStringLiteral("Select: Run will refuse this file: ");
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        const char* says;  // %1: the file
    };
    const Case cases[] = {
        {"empty", [](const QString& p) { write_file(p, {}); }, "Cannot read %1: the image is empty"},
        {"over the limit",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             ASSERT_TRUE(f.resize(kv::upload::MAX_IMAGE_BYTES + 1));  // sparse: costs no disk
         },
         "Cannot read %1: 67108864 bytes, larger than the limit of 67108863 bytes"},
        {"a FIFO", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
         "Cannot read %1: not a regular file"},
        {"a part of a block", [](const QString& p) { write_file(p, QByteArray(100, 'x')); },
         "Cannot boot from %1: it has 100 bytes, and an image under 65536 bytes must be a whole number of 4096-byte "
         "blocks (the boot ROM is sent it in blocks of 4096): pad it with zeros to 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board(true);
        ToolScripts tools;
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("u-boot.bin"));
        c.make(path);
        auto w = make_window();
        w->check_ready();
        answer_dialog([&](QFileDialog* dlg) {
            dlg->selectFile(path);
            QMetaObject::invokeMethod(dlg, "accept");
        });
        w->button1->click();

        EXPECT_EQ(w->fname, std::optional<QString>(path));
        EXPECT_EQ(w->label1->text(), QStringLiteral("u-boot.bin"));
        const QString said = w->text1->toPlainText();
        EXPECT_EQ(said, select_says + QString::fromLatin1(c.says).arg(path) + '\n');

        // Run still refuses, and says the same.
        ASSERT_TRUE(wait_for([&] { return w->button2->isEnabled(); }));
        StderrCapture err;
        w->button2->click();
        const QStringList lines = log_lines(*w);
        ASSERT_GE(lines.size(), 2);
        const QString run_says = lines[lines.size() - 2];
        ASSERT_TRUE(run_says.startsWith(QLatin1String("Run failed: "))) << run_says.toStdString();
        EXPECT_EQ(said.mid(select_says.size()).chopped(1), run_says.mid(12));
        EXPECT_TRUE(board.untouched());
    }
}

TEST(Select, CancelClearsTheSelection) {
    Board board(false);
    ToolScripts tools;
    auto w = make_window();
    w->fname = QStringLiteral("/earlier/boot.bin");
    w->label1->setText(QStringLiteral("boot.bin"));

    answer_dialog([](QFileDialog* dlg) { dlg->reject(); });
    w->button1->click();

    EXPECT_EQ(w->fname, std::nullopt);
    EXPECT_EQ(w->label1->text(), QStringLiteral("No selected file"));
}

// ---- The lock (the Erase itself: test_window_erase.cpp) --------------------

// The calls of an Erase of the board listed at port 1-4: the listing that names it,
// then each command addressed to that port, each after a listing that finds it
// still there.
QByteArray erase_calls() {
    QByteArray calls = "devices -l\n";
    bool first = true;
    for (const QString& cmd : kv::board::erase_commands) {
        if (!first) calls += "devices -l\n";
        first = false;
        calls += "-s usb:1-4 " + cmd.toUtf8() + "\n";
    }
    return calls;
}

TEST(Lock, ACheckDuringAnActionOnlyRearms) {
    Board board(false);
    board.listable();
    ToolScripts tools;
    tools.devices(ToolScripts::board_listing());
    auto w = make_window();
    w->check_ready();
    ASSERT_EQ(w->label3->text(), QStringLiteral("Fastboot mode"));

    // The board shows in USB disk mode as well as soon as the Erase begins; a sampler
    // records what the window shows while the Erase runs (about a second, so that
    // several checks fall due inside it).
    QStringList seen;
    QTimer sampler;
    bool added = false;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        // Once the Erase has chosen the board and begun.
        if (!added && tools.fastboot_calls().contains("-s usb:1-4")) {
            added = true;
            board.vb.add(kv::vboard::usb_disk());
        }
        seen << w->label3->text() + "|" + w->label4->text() + "|" + (w->button2->isEnabled() ? "run" : "-") +
                    (w->button3->isEnabled() ? "erase" : "-");
    });
    sampler.start(20);
    tools.forget_calls();
    w->button3->click();
    sampler.stop();

    ASSERT_FALSE(seen.isEmpty());
    for (const QString& s : seen) EXPECT_EQ(s, QStringLiteral("Fastboot mode||--"));
    EXPECT_EQ(tools.fastboot_calls(), erase_calls());
    // The chain went on through the locked checks: the board's state shows again.
    tools.devices("");
    EXPECT_TRUE(wait_for([&] { return w->label3->text() == QStringLiteral("USB disk mode"); }));
}

// ---- Run --------------------------------------------------------------------

// An image of 64 KiB and more, with a pattern so that a misplaced byte shows, and
// the requests BL2 makes for the rest of it (the last one reaching past the end).
struct Image {
    QTemporaryDir tmp;
    QString path;
    kv::Bytes bytes;
    std::vector<Bl2Request> script;

    Image() {
        // Blanks in the folder name: the path reaches the upload and its line as is.
        path = tmp.path() + QStringLiteral("/my images/u-boot.bin");
        QDir().mkpath(QFileInfo(path).path());
        bytes = kv::vboard::pattern_bytes(65536 + 40000, 1);
        write_file(path, QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        script = {{16384, 65536}, {16384, 81920}, {16384, 98304}};
    }
};

// A window whose last check found the boot ROM with the image selected.
std::unique_ptr<kv::ui::Window> ready_to_run(Board& board, const Image& image) {
    board.vb.set_bl2(image.bytes, image.script);
    auto w = make_window();
    w->upload_options.pause = std::chrono::milliseconds(0);
    w->fname = image.path;
    w->check_ready();
    EXPECT_EQ(w->label3->text(), QStringLiteral("Maskrom mode"));
    EXPECT_TRUE(w->button2->isEnabled());
    return w;
}

TEST(Run, BootsTheBoardAndLogsEveryLine) {
    Board board(true);
    ToolScripts tools;
    Image image;
    auto w = ready_to_run(board, image);
    // A log already longer than its view, looked at from the top.
    QStringList earlier;
    for (int i = 0; i < 40; ++i) earlier << QStringLiteral("earlier %1").arg(i);
    w->text1->setPlainText(earlier.join('\n') + '\n');
    w->master->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->master));
    w->scroll1->setValue(0);
    tools.forget_calls();
    StderrCapture err;

    w->button2->click();

    EXPECT_TRUE(board.vb.booted()) << board.vb.error();
    const QString past_end = QStringLiteral(
        "BL2 asked for 9152 bytes past the end of the image (105536 bytes): the image may be wrong "
        "or cut short");
    const QStringList expected = {
        framing_line(QStringLiteral("  start run  ")),
        QStringLiteral("Firmware Version:"),
        QStringLiteral("ROM: 2.4 Stage: 1.3"),
        QStringLiteral("Need Password: 0 Password OK: 1"),
        QStringLiteral("Writing ") + image.path + QStringLiteral(" at 0xfffa0000..."),
        QStringLiteral("[DONE]"),
        QStringLiteral("Running at 0xfffa0000..."),
        QStringLiteral("[DONE]"),
        QStringLiteral("AMLC dataSize=16384, offset=65536, seq=0..."),
        QStringLiteral("[DONE]"),
        QStringLiteral("AMLC dataSize=16384, offset=81920, seq=1..."),
        QStringLiteral("[DONE]"),
        QStringLiteral("AMLC dataSize=16384, offset=98304, seq=2..."),
        QStringLiteral("[DONE]"),
        past_end,
        QStringLiteral("[BL2 END]"),
        framing_line(QStringLiteral("  run done!  ")),
    };
    EXPECT_EQ(w->text1->toPlainText(), earlier.join('\n') + '\n' + expected.join('\n') + '\n');
    const QString stderr_text = err.text();
    EXPECT_TRUE(stderr_text.contains(QStringLiteral("kv-usb-boot-helper: ") + past_end + '\n'))
        << stderr_text.toStdString();
    EXPECT_EQ(stderr_text.count(QStringLiteral("past the end")), 1) << stderr_text.toStdString();
    // Scrolled to the end after each progress line (the closing line itself is not),
    // and the separate bar went along.
    EXPECT_GT(w->scroll1->maximum(), 0);
    EXPECT_GE(w->scroll1->value(), w->scroll1->maximum() - 1);
    EXPECT_EQ(w->scroll1->value(), w->text1->verticalScrollBar()->value());
    // Run's own look before it took the board, and no probe while the upload owned it.
    EXPECT_EQ(tools.fastboot_calls(), QByteArray("devices -l\n"));
    EXPECT_FALSE(w->usb_lock);

    // Run stays disabled until the next unlocked check finds the boot ROM again.
    EXPECT_FALSE(w->button2->isEnabled());
    EXPECT_TRUE(wait_for([&] { return w->button2->isEnabled(); }));
}

TEST(Run, BoardGoneBeforeTheStartLogsTheOpeningLineAndReportsTheCause) {
    Board board(true);
    ToolScripts tools;
    Image image;
    auto w = ready_to_run(board, image);
    board.vb.unplug();
    StderrCapture err;

    w->button2->click();

    const QString stderr_text = err.text();
    EXPECT_EQ(w->text1->toPlainText(),
              framing_line(QStringLiteral("  start run  ")) + "\n" + "Run failed: Device not found\n");
    EXPECT_TRUE(stderr_text.contains(QStringLiteral("kv-usb-boot-helper: Run failed: Device not found\n")))
        << stderr_text.toStdString();
    EXPECT_FALSE(w->usb_lock);
    EXPECT_FALSE(w->button2->isEnabled());
    // The chain goes on and shows the board gone.
    EXPECT_TRUE(wait_for([&] { return w->label3->text() == QStringLiteral("Not detected"); }));
    EXPECT_FALSE(w->button2->isEnabled());
}

TEST(Run, FailureMidwayKeepsTheLinesWrittenAndReleasesTheLock) {
    Board board(true);
    ToolScripts tools;
    Image image;
    auto w = ready_to_run(board, image);
    board.vb.inject(kv::vboard::no_bl2_request());
    StderrCapture err;

    w->button2->click();

    const QStringList lines = log_lines(*w);
    ASSERT_GE(lines.size(), 4);
    // Up to the start's "[DONE]", then the cause as standard error has it, and no
    // closing line.
    EXPECT_EQ(lines.at(lines.size() - 4), QStringLiteral("Running at 0xfffa0000..."));
    EXPECT_EQ(lines.at(lines.size() - 3), QStringLiteral("[DONE]"));
    const QString failed = lines.at(lines.size() - 2);
    EXPECT_TRUE(failed.startsWith(QStringLiteral("Run failed: ")) &&
                failed.contains(QStringLiteral("LIBUSB_ERROR_TIMEOUT")))
        << failed.toStdString();
    EXPECT_TRUE(err.text().contains("kv-usb-boot-helper: " + failed + "\n")) << err.text().toStdString();
    EXPECT_FALSE(w->text1->toPlainText().contains(QStringLiteral("run done!")));
    // Scrolled so that the cause is in view.
    EXPECT_EQ(w->scroll1->value(), w->scroll1->maximum());
    EXPECT_FALSE(w->usb_lock);
    // The board is still in its boot ROM as far as the probe can tell.
    EXPECT_TRUE(wait_for([&] { return w->button2->isEnabled(); }));
}

// The program's own loop runs: closing the window inside the Run's event processing
// ends the Run at its next write, and the loop, and nothing is deleted underneath.
TEST(Run, ClosingTheWindowEndsTheRunAndTheProgram) {
    Board board(true);
    ToolScripts tools;
    Image image;
    auto w = ready_to_run(board, image);
    w->master->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->master));
    StderrCapture err;

    bool cut_off = false;
    QTimer::singleShot(0, [&] { w->button2->click(); });
    QTimer::singleShot(0, [&] { w->master->close(); });
    QTimer::singleShot(60000, [&] {
        cut_off = true;
        QCoreApplication::exit(1);
    });
    const int status = QApplication::exec();

    EXPECT_FALSE(cut_off);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(w->closed());
    EXPECT_FALSE(w->usb_lock);
    // Closed while Run looked for the board or as it began to speak with it.
    const QString start = framing_line(QStringLiteral("  start run  ")) + "\n";
    const QString text = w->text1->toPlainText();
    EXPECT_TRUE(text == start || text == start + "Firmware Version:\n") << text.toStdString();
    const QString stderr_text = err.text();
    // Not a failure: the user ended it.
    EXPECT_TRUE(stderr_text.contains(QStringLiteral("kv-usb-boot-helper: Run stopped: the window was closed\n")))
        << stderr_text.toStdString();
    EXPECT_FALSE(stderr_text.contains(QStringLiteral("failed"))) << stderr_text.toStdString();
    EXPECT_FALSE(board.vb.booted());
}

}  // namespace

// The window's layout as Windows draws it: the windows platform (not offscreen, which
// has no Windows fonts at all), Wine's Tahoma as the system's font, and the display
// scaling that the Wine prefix sets as Windows does, through the system's DPI
// (LogPixels: 96 at 100 %, 144 at 150 %), which Qt turns into its scale factor as it
// does on Windows. ctest runs this program once per scaling, in a prefix of each
// (KV_SCALE_PERCENT names it), on Wine's null display: a real window, unseen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QtTest/QTest>

#include <cstdlib>

#include "tests/support/layout_check.h"
#include "tests/support/ui_test_util.h"

namespace {

// The application on Windows' own platform, made before the window helpers would
// make one on the offscreen platform.
QApplication& windows_app() {
    static int argc = 1;
    static char name[] = "kv-layout-test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

double expected_scale() {
    const char* percent = std::getenv("KV_SCALE_PERCENT");
    return percent ? std::atoi(percent) / 100.0 : 1.0;
}

// Shown and laid out: the top-level window takes its size from the system, a moment
// after the layout has asked for it. (Wine's null display exposes no window.)
void settle(kv::ui::Window& w) {
    w.master->show();
    QCoreApplication::processEvents();
    const QSize least = w.master->minimumSizeHint();
    const bool laid_out = QTest::qWaitFor(
        [&] { return w.master->width() >= least.width() && w.master->height() >= least.height(); }, 5000);
    EXPECT_TRUE(laid_out) << "the window is " << kv::uitest::size_text(w.master->size()).toStdString()
                          << ", its content needs " << kv::uitest::size_text(least).toStdString();
    QCoreApplication::processEvents();
}

std::string faults_text(const QStringList& faults) { return faults.join('\n').toStdString(); }

class WinLayout : public ::testing::Test {
protected:
    void SetUp() override { windows_app(); }
};

// The system's font and the scaling reach the window: Tahoma, not a fallback, and the
// scale factor of the prefix's DPI. Without these the other cases test nothing.
TEST_F(WinLayout, TheWindowHasTheSystemsFontAndScaling) {
    auto w = kv::uitest::make_window();
    settle(*w);
    EXPECT_EQ(QGuiApplication::platformName().toStdString(), "windows");
    EXPECT_DOUBLE_EQ(w->master->devicePixelRatioF(), expected_scale());
    for (QWidget* x : std::initializer_list<QWidget*>{w->labelf1, w->label1, w->button1, w->label3, w->button2,
                                                      w->button3, w->text1, w->label4}) {
        SCOPED_TRACE(kv::uitest::widget_name(x).toStdString());
        EXPECT_EQ(QFontInfo(x->font()).family().toStdString(), "Tahoma");
    }
}

// At start-up every widget is there in full, within the window, and the log shows its
// 24 lines. The content fits the window's own size; the window has that size where the
// screen holds it (Windows keeps a window within the screen: Wine's null display is
// 1024x768, which at 150 % holds 683x512).
TEST_F(WinLayout, AtStartEverythingIsShownInFullWithinTheWindow) {
    auto w = kv::uitest::make_window();
    settle(*w);
    const QSize content = w->master->minimumSizeHint();
    EXPECT_TRUE(content.width() <= 810 && content.height() <= 640)
        << "the content needs " << kv::uitest::size_text(content).toStdString();
    const QSize screen = w->master->screen()->availableSize();
    if (screen.width() >= 850 && screen.height() >= 700) {
        EXPECT_EQ(kv::uitest::size_text(w->master->size()).toStdString(), "810x640");
    }
    for (QWidget* x : std::initializer_list<QWidget*>{w->labelf1, w->label1, w->button1, w->label3, w->button2,
                                                      w->button3, w->text1, w->scroll1, w->label4})
        EXPECT_TRUE(x->isVisible()) << kv::uitest::widget_name(x).toStdString();
    EXPECT_EQ(faults_text(kv::uitest::layout_faults(w->master)), "");
    EXPECT_GE(w->text1->viewport()->height(), 24 * w->text1->fontMetrics().lineSpacing());
}

// The longest texts that the labels show on Windows: each fits, pushing nothing out
// and onto nothing.
TEST_F(WinLayout, TheLongestStatesAndHintsFitWithoutOverlap) {
    struct Texts {
        const char* file;
        const char* state;
        const char* hint;
    };
    const Texts cases[] = {
        {"No selected file", "Not detected", "Not detected, press and hold USB boot key and power on"},
        {"u-boot.bin", "Maskrom mode, without the WinUSB driver",
         "Bind WinUSB to USB 1b8e:c003 once with Zadig, as README.txt says"},
        {"u-boot.bin", "2 boards in Fastboot mode: port unknown, port unknown",
         "fastboot tells no port here: to erase one, unplug the others in fastboot mode"},
        {"vesk-u-boot-2024.01-signed.bin", "Fastboot mode",
         "Erase is off: fastboot lists 2 devices with the serial AMLG12A-KELMO-VESK, and tells no port to tell "
         "them apart"},
    };
    auto w = kv::uitest::make_window();
    settle(*w);
    const int height = w->master->height();
    for (const Texts& c : cases) {
        SCOPED_TRACE(c.state);
        w->label1->setText(QString::fromUtf8(c.file));
        w->label3->setText(QString::fromUtf8(c.state));
        w->label4->setText(QString::fromUtf8(c.hint));
        w->text1->appendPlainText(QStringLiteral("Erase failed: ") + QString::fromUtf8(c.hint));
        settle(*w);
        EXPECT_EQ(w->master->height(), height);
        EXPECT_EQ(faults_text(kv::uitest::layout_faults(w->master)), "");
    }
}

}  // namespace

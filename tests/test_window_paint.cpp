// What the window paints: an idle check that finds the board as it was repaints
// nothing, and a Run paints its log at the screen's pace, not once a line, without
// the frame behind it, and shows its last lines when it ends; the second scroll bar
// repaints only when it looks different.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <vector>

#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"
#include "ui/paint_pacer.h"
#include "ui/steady_scroll_bar.h"

namespace {

using kv::uitest::make_window;
using kv::uitest::ToolScripts;
using kv::uitest::write_file;
using kv::vboard::VirtualBoard;

// Counts the paint events of the widgets it watches.
class PaintCount : public QObject {
public:
    void watch(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count[o];
        return false;
    }
    int of(QObject* o) const { return count.count(o) ? count.at(o) : 0; }
    std::map<QObject*, int> count;
};

void settle(kv::ui::Window& w) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.master));
    QApplication::processEvents();
    QApplication::processEvents();
}

// The window with the image in `dir` selected, the board found, and shown.
std::unique_ptr<kv::ui::Window> shown_for_run(const QTemporaryDir& dir, const kv::Bytes& image,
                                              std::chrono::milliseconds pause) {
    const QString path = dir.path() + "/boot.bin";
    write_file(path, QByteArray(reinterpret_cast<const char*>(image.data()), static_cast<qsizetype>(image.size())));
    auto w = make_window();
    w->upload_options.pause = pause;
    w->fname = path;
    w->check_ready();
    w->master->show();
    settle(*w);
    return w;
}

struct Steady {
    const char* name;
    bool maskrom, fastboot, usbdisk, file;
    const char* label;
};

void PrintTo(const Steady& s, std::ostream* os) { *os << s.name; }

// Each state where the step-by-step check passed through another state: Run enabled
// and disabled again, the state label through "Not detected", and the plain ones.
const Steady steady[] = {
    {"MaskromNoFile", true, false, false, false, "Maskrom mode"},
    {"MaskromWithFile", true, false, false, true, "Maskrom mode"},
    {"Fastboot", false, true, false, false, "Fastboot mode"},
    {"FastbootBesideMaskromNoFile", true, true, false, false, "Fastboot mode"},
    {"UsbDisk", false, false, true, false, "USB disk mode"},
    {"Nothing", false, false, false, false, "Not detected"},
};

class IdleCheck : public ::testing::TestWithParam<Steady> {};

TEST_P(IdleCheck, RepaintsNothingWhileTheBoardStaysAsItWas) {
    const Steady s = GetParam();
    VirtualBoard board;
    if (s.maskrom) board.add();
    ToolScripts tools;
    if (s.fastboot) {
        // At the boot ROM's port where there is one: the same board.
        tools.devices(s.maskrom ? "AMLG12A-KELMO-VESK     fastboot usb:201-1\n" : ToolScripts::board_listing());
        board.add(kv::vboard::bystander());  // a device fastboot could list: the check asks the script
    }
    if (s.usbdisk) board.add(kv::vboard::usb_disk());
    auto w = make_window();
    if (s.file) w->fname = QStringLiteral("/any/boot.bin");
    w->check_ready();
    w->master->show();
    settle(*w);
    const QString shown = w->label3->text();
    EXPECT_EQ(shown, QString::fromLatin1(s.label));

    PaintCount paints;
    for (QWidget* x :
         {static_cast<QWidget*>(w->labelf1), static_cast<QWidget*>(w->label3), static_cast<QWidget*>(w->label4),
          static_cast<QWidget*>(w->button2), static_cast<QWidget*>(w->button3)})
        paints.watch(x);
    for (int i = 0; i < 3; ++i) {
        w->check_ready();
        QApplication::processEvents();
    }

    EXPECT_EQ(w->label3->text(), shown);
    EXPECT_TRUE(paints.count.empty()) << "frame " << paints.of(w->labelf1) << ", state label " << paints.of(w->label3)
                                      << ", hint " << paints.of(w->label4) << ", Run " << paints.of(w->button2)
                                      << ", Erase " << paints.of(w->button3);
}

INSTANTIATE_TEST_SUITE_P(States, IdleCheck, ::testing::ValuesIn(steady),
                         [](const ::testing::TestParamInfo<Steady>& info) { return std::string(info.param.name); });

// A change of state still shows at once: the check sets what changed.
TEST(IdleCheck, AChangeOfStateRepaintsWhatChanged) {
    VirtualBoard board;
    ToolScripts tools;
    auto w = make_window();
    w->check_ready();
    w->master->show();
    settle(*w);
    PaintCount paints;
    paints.watch(w->label3);
    paints.watch(w->button3);

    tools.devices(ToolScripts::board_listing());
    board.add(kv::vboard::bystander());
    w->check_ready();
    QApplication::processEvents();

    EXPECT_EQ(w->label3->text(), QStringLiteral("Fastboot mode"));
    EXPECT_TRUE(w->button3->isEnabled());
    EXPECT_GT(paints.of(w->label3), 0);
    EXPECT_GT(paints.of(w->button3), 0);
}

TEST(Run, PaintsTheLogAtTheScreensPaceWithoutTheFrameAndShowsTheEnd) {
    VirtualBoard board;
    board.add();
    ToolScripts tools;
    // Many small requests: hundreds of lines within a fraction of a second.
    const size_t requests = 150;
    const kv::Bytes image = kv::vboard::pattern_bytes(65536 + requests * 512, 1);
    std::vector<kv::vboard::Bl2Request> script;
    for (size_t r = 0; r < requests; ++r) script.push_back({512, static_cast<uint32_t>(65536 + r * 512)});
    board.set_bl2(image, script);
    QTemporaryDir dir;
    auto w = shown_for_run(dir, image, std::chrono::milliseconds(0));
    PaintCount paints;
    paints.watch(w->text1->viewport());
    paints.watch(w->scroll1);
    paints.watch(w->labelf1);
    // Events run after every line: a timer armed at the start fires inside the Run.
    int lines_when_timer_fired = -1;
    QTimer::singleShot(0, [&] { lines_when_timer_fired = w->text1->document()->blockCount(); });

    QElapsedTimer clock;
    clock.start();
    w->button2->click();
    const qint64 elapsed_ms = clock.elapsed();
    const int during = paints.of(w->text1->viewport());

    ASSERT_TRUE(board.booted()) << board.error();
    const int lines = w->text1->document()->blockCount() - 1;
    ASSERT_GT(lines, int(2 * requests));
    EXPECT_GT(lines_when_timer_fired, 0);
    EXPECT_LT(lines_when_timer_fired, lines);
    // At most one paint per interval, each interval opened by a paint, and one
    // before the pause after the start.
    EXPECT_LE(during, elapsed_ms / kv::ui::PaintPacer::DEFAULT_INTERVAL_MS + 3)
        << lines << " lines in " << elapsed_ms << " ms";
    // Once, behind the Run button the action disables; never behind the log.
    EXPECT_LE(paints.of(w->labelf1), 1) << "the frame was repainted behind the log";

    // The end: the last lines are painted once the handler has returned.
    EXPECT_TRUE(w->text1->viewport()->updatesEnabled());
    EXPECT_TRUE(w->scroll1->updatesEnabled());
    const int before = paints.of(w->text1->viewport());
    QApplication::processEvents();
    EXPECT_GT(paints.of(w->text1->viewport()), before);
}

// The pause after BL2's start runs no events, so lines held for the interval's end
// would be shown only once the requests begin: the log is painted up to the start's
// own line before the pause.
TEST(Run, ShowsEverythingUpToTheStartBeforeThePause) {
    VirtualBoard board;
    board.add();
    ToolScripts tools;
    const kv::Bytes image = kv::vboard::pattern_bytes(65536 + 4096, 1);
    board.set_bl2(image, {{4096, 65536}});
    QTemporaryDir dir;
    auto w = shown_for_run(dir, image, std::chrono::milliseconds(300));
    // How many lines the log holds at each of its paints.
    struct LinesAtPaint : QObject {
        QPlainTextEdit* log = nullptr;
        QList<int> seen;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) seen << log->document()->blockCount() - 1;
            return false;
        }
    } painted;
    painted.log = w->text1;
    w->text1->viewport()->installEventFilter(&painted);

    w->button2->click();
    ASSERT_TRUE(board.booted()) << board.error();

    const QStringList log = w->text1->toPlainText().split(QLatin1Char('\n'));
    qsizetype first_request = 0;
    while (first_request < log.size() && !log.at(first_request).startsWith(QStringLiteral("AMLC dataSize=")))
        ++first_request;
    ASSERT_LT(first_request, log.size()) << log.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(log.at(first_request - 1), QStringLiteral("[DONE]"));
    ASSERT_TRUE(log.at(first_request - 2).startsWith(QStringLiteral("Running at 0x")));
    // A paint with the start's "[DONE]" as the last line: before any request.
    QStringList counts;
    for (int n : painted.seen) counts << QString::number(n);
    EXPECT_TRUE(painted.seen.contains(int(first_request)))
        << "the start's line is line " << first_request << "; paints at " << counts.join(' ').toStdString();
}

// A line written within the interval waits for the timer, which lets it paint even
// when no further line follows.
TEST(PaintPacer, HoldsLinesWithinTheIntervalAndPaintsThemWhenItEnds) {
    kv::uitest::app();
    QWidget top;
    auto* log = new QPlainTextEdit(&top);
    top.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
    PaintCount paints;
    paints.watch(log->viewport());
    // A paint asked for in one round of events may land in the next.
    const auto pump = [] {
        QApplication::processEvents();
        QApplication::processEvents();
    };
    pump();
    const auto painted = [&] { return paints.of(log->viewport()); };
    int base = 0;
    {
        kv::ui::PaintPacer pacer({log->viewport()}, 200);
        pacer.line_coming();
        log->appendPlainText(QStringLiteral("first"));
        pump();
        EXPECT_GT(painted(), 0) << "the first line paints at once";
        base = painted();

        pacer.line_coming();
        log->appendPlainText(QStringLiteral("second"));
        pump();
        EXPECT_EQ(painted(), base);
        EXPECT_FALSE(log->viewport()->updatesEnabled());

        EXPECT_TRUE(QTest::qWaitFor([&] { return painted() > base; }, 5000));
        EXPECT_TRUE(log->viewport()->updatesEnabled());
        base = painted();
        pacer.line_coming();
        log->appendPlainText(QStringLiteral("third"));
        pump();
        EXPECT_EQ(painted(), base) << "a line right after the timer's paint waits";
    }
    // Gone with the action: what it held back paints at once.
    EXPECT_TRUE(log->viewport()->updatesEnabled());
    pump();
    EXPECT_GT(painted(), base);
}

}  // namespace

// The second scroll bar follows a log that grows at the end: it repaints when its
// slider moves or changes length, and not while a longer range leaves it looking
// the same.
TEST(SteadyScrollBar, RepaintsWhenTheSliderMovesOrChangesLengthOnly) {
    kv::uitest::app();
    kv::ui::SteadyScrollBar bar(Qt::Vertical);
    bar.resize(16, 300);
    bar.setPageStep(24);
    bar.setRange(0, 100000);
    bar.setValue(bar.maximum());
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    PaintCount paints;
    paints.watch(&bar);
    const auto pump = [] {
        QApplication::processEvents();
        QApplication::processEvents();
    };
    pump();
    const auto painted = [&] { return paints.of(&bar); };

    // At its shortest and at the end, more lines at the end look the same.
    int base = painted();
    for (int i = 1; i <= 5; ++i) {
        bar.setRange(0, 100000 + i * 10);
        bar.setValue(bar.maximum());
        pump();
    }
    EXPECT_EQ(painted(), base) << "repainted a bar that looked the same";

    // Each change of its look paints: the slider moved, and the slider longer.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"to the top", [&] { bar.setValue(0); }},
        {"back to the end", [&] { bar.setValue(bar.maximum()); }},
        {"a short log", [&] {
             bar.setRange(0, 10);
             bar.setValue(bar.maximum());
         }},
    };
    for (const auto& [what, change] : changes) {
        base = painted();
        change();
        EXPECT_TRUE(QTest::qWaitFor([&] { return painted() > base; }, 2000)) << "not repainted: " << what;
    }
}

// A Run from the window against the upload alone: the same image, the same board,
// and a line consumer that does nothing. What the window adds is its log.
#include <QApplication>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

#include <cstdio>
#include <stdexcept>

#include "bench/bench.h"
#include "upload/upload.h"
#include "ui/window.h"

namespace kvbench {
namespace {

namespace vb = kv::vboard;

// BL2 asks in the largest pieces one request carries, as a real BL2 does: two log
// lines for each 64 KiB.
constexpr uint32_t REQUEST = 65536;

// Adds up the time the events take that Qt delivers while `timing` is set: a paint,
// the pacer's timer (the held lines' edit), a scroll bar's check. What the window
// does between the upload's transfers, without the board's time around it.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!timing || depth_) return QApplication::notify(receiver, event);
        ++depth_;
        const auto t0 = Clock::now();
        const bool done = QApplication::notify(receiver, event);
        spent += seconds_since(t0);
        --depth_;
        return done;
    }
    bool timing = false;
    double spent = 0;

private:
    int depth_ = 0;
};

// The child: its own boards and Qt platform (QT_QPA_PLATFORM from the parent); its
// arguments the goal's margin and, if pinned, its CPUs. Prints "OURS REFERENCE RATIO
// LOW HIGH ROUNDS LINES EVENTS": median seconds of each, the median of the rounds'
// ratios and its 95 % range, the rounds, the log's lines, and the median seconds the
// window's events took in a Run.
int run_window_child(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    // Before any thread starts: umockdev's, which plays the board, inherits it.
    if (args.size() > 1) {
        std::vector<int> cpus;
        for (const QString& c : QString::fromStdString(args[1]).split(QLatin1Char(','))) cpus.push_back(c.toInt());
        pin(0, cpus);
    }
    int argc = 1;
    char name[] = "kv_bench";
    char* argv[] = {name, nullptr};
    TimedApplication app(argc, argv);
    const size_t size = quick ? 2u << 20 : 16u << 20;
    const Bytes image = pattern_bytes(size, 1);
    const auto script = whole_image(size, REQUEST);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    QuickTools tools;
    std::vector<double> in_events;
    int lines = 0;
    // Each Run on a board of its own: one board kept for all rounds keeps every
    // device it had (its records, the BL2 image, umockdev's handler of its node, still
    // polled), and the Runs grew slower from round to round by a fifth over 40.
    auto window_run = [&] {
        vb::VirtualBoard board;
        const int id = board.add();
        board.set_bl2(image, script, id);
        auto w = make_window();
        w->upload_options.pause = std::chrono::milliseconds(0);
        w->fname = path;
        w->check_ready();
        if (!w->button2->isEnabled()) throw std::runtime_error("Run is not enabled");
        w->master->show();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        app.spent = 0;
        app.timing = true;
        const auto t0 = Clock::now();
        w->button2->click();
        const double t = seconds_since(t0);
        app.timing = false;
        in_events.push_back(app.spent);
        if (!board.booted(id)) throw std::runtime_error("the Run did not boot the board: " + board.error(id));
        lines = w->text1->document()->blockCount() - 1;
        return t;
    };
    auto bare_run = [&] {
        vb::VirtualBoard board;
        const int id = board.add();
        board.set_bl2(image, script, id);
        kv::upload::UploadOptions options;
        options.pause = std::chrono::milliseconds(0);
        const auto t0 = Clock::now();
        kv::upload::aml_flash(
            path, [](const kv::upload::UploadEvent&) {}, options);
        const double t = seconds_since(t0);
        if (!board.booted(id)) throw std::runtime_error("aml_flash did not boot the board: " + board.error(id));
        return t;
    };
    // Either goes first in turn: the first upload of a pair runs measurably slower.
    // Pairs are taken until the median's range is narrow enough to tell a few per
    // cent: a CPU of this shared host changes speed by a third for seconds at a time,
    // so a round's ratio spreads by about 8 %.
    Pairs pairs(std::stod(args[0]), 24, 48);
    while (pairs.more()) {
        double ours = 0, ref = 0;
        if (pairs.ours_first()) {
            ours = window_run();
            ref = bare_run();
        } else {
            ref = bare_run();
            ours = window_run();
        }
        pairs.add(ours, ref);
    }
    const RatioRange range = pairs.range();
    printf("%f %f %f %f %f %zu %d %f\n", pairs.ours(), pairs.reference(), range.median, range.low, range.high,
           range.rounds, lines, median(in_events));
    return 0;
}

KV_BENCH_CHILD("run-window", run_window_child);

void run_from_window() {
    const size_t size = quick ? 2u << 20 : 16u << 20;
    // The child on a CPU of its own and the X server on another: moved between the
    // CPUs of a shared host, the same Run spread by 10 % and more from round to
    // round. One CPU for both of the child's threads, the window's and the board's:
    // every transfer is synchronous, so they take turns anyway, no wake-up crosses
    // CPUs, and only one CPU's changes of speed come into a round.
    const std::vector<int> cpus = spare_cpus(1), x_cpu = spare_cpus(1, 1);
    auto one = [&](const char* where, const std::vector<std::string>& env) {
        const std::string figure =
            fmt("Run of %s from the window, %s, wall (CPUs %s)", mib(double(size)).c_str(), where, cpu_list(cpus).c_str());
        std::vector<std::string> args = {fmt("%f", goal_margin(figure))};
        if (!cpus.empty()) args.push_back(cpu_list(cpus));
        const std::string out = run_child("run-window", args, env);
        double o = 0, r = 0, events = 0;
        RatioRange range;
        int lines = 0;
        if (sscanf(out.c_str(), "%lf %lf %lf %lf %lf %zu %d %lf", &o, &r, &range.median, &range.low, &range.high,
                   &range.rounds, &lines, &events) != 8)
            throw std::runtime_error("child said: " + out);
        add_row({figure,
                 fmt("%.3f s (%d log lines, %.2f ms a line; the window's events %s of it)", o, lines,
                     o / lines * 1000, ms(events).c_str()),
                 fmt("aml_flash, consumer doing nothing: %.3f s; %s", r, range_text(range).c_str()), range.median,
                 range});
    };
    one("offscreen", {"QT_QPA_PLATFORM=offscreen"});
    Xvfb x;
    pin(x.pid(), x_cpu);
    one("X11 (Xvfb)", {fmt("DISPLAY=:%d", x.display()), "QT_QPA_PLATFORM=xcb"});
}

KV_BENCH_FIGURE(20, "Run from the window", run_from_window);

// What the Run's line consumer does with a line (Window::write is private, so the
// same steps on text1): the cost must not grow with the log.
void append_line(kv::ui::Window& w, const QString& line) {
    QTextCursor end(w.text1->document());
    end.movePosition(QTextCursor::End);
    end.insertText(line + QLatin1Char('\n'));
    QScrollBar* bar = w.text1->verticalScrollBar();
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
}

void log_append() {
    vb::VirtualBoard board;
    QuickTools tools;
    auto w = make_window();
    w->master->show();
    const int n = quick ? 50 : 500;
    const int big = quick ? 10000 : 100000;
    auto per_line = [&](int lines) {
        QStringList text;
        for (int i = 0; i < lines; ++i)
            text << QStringLiteral("AMLC dataSize=16384, offset=%1, seq=%2...").arg(i).arg(i % 256);
        w->text1->setPlainText(text.join('\n') + '\n');
        QCoreApplication::processEvents();
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) append_line(*w, QStringLiteral("[DONE]"));
        return seconds_since(t0) / n;
    };
    std::vector<double> one, many;
    for (int r = 0; r < rounds(3); ++r) {
        one.push_back(per_line(1));
        many.push_back(per_line(big));
    }
    add_row({fmt("log: a line appended and painted at %d lines (offscreen)", big), ms(median(many)),
             "at 1 line: " + ms(median(one)), median(many) / median(one)});
}

KV_BENCH_FIGURE(25, "log", log_append);

}  // namespace
}  // namespace kvbench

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

// The child: its own board and Qt platform (QT_QPA_PLATFORM from the parent).
// Prints "OURS REFERENCE RATIO LINES": median seconds of each, the median of the
// rounds' ratios, and the log's lines.
int run_window_child(const std::vector<std::string>& args) {
    // Before any thread starts: umockdev's, which plays the board, runs beside this
    // one on the other CPU.
    if (!args.empty()) {
        std::vector<int> cpus;
        for (const QString& c : QString::fromStdString(args[0]).split(QLatin1Char(','))) cpus.push_back(c.toInt());
        pin(0, cpus);
    }
    int argc = 1;
    char name[] = "kv_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const size_t size = quick ? 2u << 20 : 16u << 20;
    const Bytes image = pattern_bytes(size, 1);
    const auto script = whole_image(size, REQUEST);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    vb::VirtualBoard board;
    QuickTools tools;
    std::vector<double> ours, ref;
    int lines = 0;
    auto window_run = [&] {
        const int id = board.add();
        board.set_bl2(image, script, id);
        auto w = make_window();
        w->upload_options.pause = std::chrono::milliseconds(0);
        w->fname = path;
        w->check_ready();
        if (!w->button2->isEnabled()) throw std::runtime_error("Run is not enabled");
        w->master->show();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        const auto t0 = Clock::now();
        w->button2->click();
        ours.push_back(seconds_since(t0));
        if (!board.booted(id)) throw std::runtime_error("the Run did not boot the board: " + board.error(id));
        lines = w->text1->document()->blockCount() - 1;
        board.unplug(id);
    };
    auto bare_run = [&] {
        const int id = board.add();
        board.set_bl2(image, script, id);
        kv::board::UploadOptions options;
        options.pause = std::chrono::milliseconds(0);
        const auto t0 = Clock::now();
        kv::board::aml_flash(
            path, [](const kv::board::UploadEvent&) {}, options);
        ref.push_back(seconds_since(t0));
        if (!board.booted(id)) throw std::runtime_error("aml_flash did not boot the board: " + board.error(id));
        board.unplug(id);
    };
    // Either goes first in turn: the first upload of a pair runs measurably slower.
    for (int r = 0; r < rounds(24); ++r) {
        if (r % 2) {
            bare_run();
            window_run();
        } else {
            window_run();
            bare_run();
        }
    }
    printf("%f %f %f %d\n", median(ours), median(ref), median_ratio(ours, ref), lines);
    return 0;
}

KV_BENCH_CHILD("run-window", run_window_child);

void run_from_window() {
    const size_t size = quick ? 2u << 20 : 16u << 20;
    // The window's thread and the board's each on a CPU of its own, and the X server
    // on a third: moved between the CPUs of a shared host, the same Run spread by
    // 10 % and more from round to round.
    const std::vector<int> cpus = spare_cpus(2), x_cpu = spare_cpus(1, 2);
    auto one = [&](const char* where, const std::vector<std::string>& env) {
        std::vector<std::string> args;
        if (!cpus.empty()) args.push_back(cpu_list(cpus));
        const std::string out = run_child("run-window", args, env);
        double o = 0, r = 0, ratio = 0;
        int lines = 0;
        if (sscanf(out.c_str(), "%lf %lf %lf %d", &o, &r, &ratio, &lines) != 4)
            throw std::runtime_error("child said: " + out);
        add_row({fmt("Run of %s from the window, %s, wall (CPUs %s)", mib(double(size)).c_str(), where,
                     cpu_list(cpus).c_str()),
                 fmt("%.3f s (%d log lines, %.2f ms a line)", o, lines, o / lines * 1000),
                 fmt("aml_flash, consumer doing nothing: %.3f s", r), ratio});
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

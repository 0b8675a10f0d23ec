// The window while a state check waits for a fastboot that hangs (cut off at the
// probes' limit; a device with fastboot's interface is on the bus, so the check
// starts it): how long a change of the log waits for its paint, against the same
// change while the event loop is idle; and, for what it was, the same check with the
// runner's wait hook taken away.
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPlainTextEdit>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <stdexcept>

#include "bench/bench.h"
#include "system/process.h"
#include "ui/window.h"

namespace kvbench {
namespace {

namespace vb = kv::vboard;

// Asks a widget for a paint and times the paint that follows. Asked from a thread of
// its own, as an event from outside comes: the time it waits to be seen counts.
class PaintClock : public QObject {
public:
    explicit PaintClock(QWidget* w) : widget_(w) {}
    ~PaintClock() override { stop(); }
    std::vector<double> delays;  // ms

    // Every 20 ms a paint is asked for, once the one before has come.
    void start() {
        running_ = true;
        asker_ = std::thread([this] {
            while (running_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ask();
            }
        });
    }
    void stop() {
        running_ = false;
        if (asker_.joinable()) asker_.join();
    }
    void ask() {
        qint64 none = -1;
        if (!asked_.compare_exchange_strong(none, now_ns())) return;
        QMetaObject::invokeMethod(
            widget_, [w = widget_] { w->update(); }, Qt::QueuedConnection);
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            const qint64 at = asked_.exchange(-1);
            if (at >= 0) delays.push_back(double(now_ns() - at) / 1e6);
        }
        return QObject::eventFilter(o, e);
    }
    std::vector<double> take() { return std::exchange(delays, {}); }

private:
    static qint64 now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }
    QWidget* widget_;
    std::atomic<qint64> asked_{-1};
    std::atomic<bool> running_{false};
    std::thread asker_;
};

// A fastboot that never ends, first on PATH.
class HungFastboot {
public:
    HungFastboot() {
        saved_path_ = qgetenv("PATH");
        QFile f(dir_.filePath(QStringLiteral("fastboot")));
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write a tool script");
        f.write("#!/bin/sh\nexec /bin/sleep 120\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", (dir_.path() + ":" + QString::fromLocal8Bit(saved_path_)).toLocal8Bit());
    }
    ~HungFastboot() { qputenv("PATH", saved_path_); }
    HungFastboot(const HungFastboot&) = delete;
    HungFastboot& operator=(const HungFastboot&) = delete;

private:
    QTemporaryDir dir_;
    QByteArray saved_path_;
};

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The child, on the platform the parent chose. Prints "MEDIAN MAX IDLE_MEDIAN IDLE_MAX
// UNHOOKED" in ms.
int tool_wait_child(const std::vector<std::string>&) {
    int argc = 1;
    char name[] = "kv_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    vb::VirtualBoard board;
    board.add(vb::fastboot_mode());
    HungFastboot tools;
    auto w = make_window();
    w->master->show();
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QWidget* viewport = w->text1->viewport();
    PaintClock paints(viewport);
    viewport->installEventFilter(&paints);
    paints.start();

    // Idle first: the checks below arm a chain of their own.
    QTimer::singleShot(quick ? 500 : 2000, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    const std::vector<double> idle = paints.take();
    for (int r = 0; r < rounds(3); ++r) w->check_ready();
    paints.stop();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const std::vector<double> during = paints.take();
    // Without the hook no event is taken during the check: a paint asked for as it
    // starts comes after its end at the earliest.
    const kv::system::WaitHook hook = kv::system::set_wait_hook({});
    const auto t0 = Clock::now();
    w->check_ready();
    const double unhooked = seconds_since(t0) * 1000;
    kv::system::set_wait_hook(hook);
    if (idle.empty() || during.empty())
        throw std::runtime_error(fmt("the log was not painted (%zu idle, %zu during)", idle.size(), during.size()));
    printf("%f %f %f %f %f\n", median(during), max_of(during), median(idle), max_of(idle), unhooked);
    return 0;
}

KV_BENCH_CHILD("tool-wait", tool_wait_child);

void tool_wait() {
    auto one = [&](const char* where, const std::vector<std::string>& env) {
        const std::string out = run_child("tool-wait", {}, env);
        double med = 0, max = 0, idle_med = 0, idle_max = 0, unhooked = 0;
        if (sscanf(out.c_str(), "%lf %lf %lf %lf %lf", &med, &max, &idle_med, &idle_max, &unhooked) != 5)
            throw std::runtime_error("child said: " + out);
        add_row({fmt("repaint delay while a check waits for a hung fastboot, %s, median / max", where),
                 fmt("%.1f / %.1f ms", med, max), fmt("idle loop: %.1f / %.1f ms", idle_med, idle_max),
                 med / idle_med});
        add_row({fmt("the same without events during the wait (as it was), %s, at least", where),
                 fmt("%.0f ms", unhooked), fmt("idle loop: %.1f ms", idle_max), unhooked / idle_max});
    };
    one("offscreen", {"QT_QPA_PLATFORM=offscreen"});
    Xvfb x;
    one("X11 (Xvfb)", {fmt("DISPLAY=:%d", x.display()), "QT_QPA_PLATFORM=xcb"});
}

KV_BENCH_FIGURE(45, "tool wait", tool_wait);

}  // namespace
}  // namespace kvbench

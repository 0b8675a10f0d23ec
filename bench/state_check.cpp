// The state check and the idle window, each against a bare check that does the same
// work: one enumeration looking for the boot ROM, the PATH search for each tool, the
// same tool started with its output read to the end and waited for.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include <libusb.h>

#include <cstdio>
#include <stdexcept>

#include "bench/bench.h"
#include "ui/window.h"

namespace kvbench {
namespace {

namespace vb = kv::vboard;

// A check as a program without our layers would make it, with the board in Maskrom
// mode: fastboot lists nothing, so lsusb is asked too.
class BareCheck {
public:
    BareCheck() {
        if (libusb_init(&ctx_) != 0) throw std::runtime_error("libusb_init failed");
    }
    ~BareCheck() { libusb_exit(ctx_); }
    BareCheck(const BareCheck&) = delete;
    BareCheck& operator=(const BareCheck&) = delete;

    bool operator()() {
        bool maskrom = false;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n && !maskrom; ++i) {
            libusb_device_descriptor d{};
            maskrom = libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x1b8e && d.idProduct == 0xc003;
        }
        libusb_free_device_list(list, 1);
        std::string out;
        spawn_and_wait({bare_find("fastboot"), "devices"}, &out);
        if (out.find("fastboot") == std::string::npos) spawn_and_wait({bare_find("lsusb")}, &out);
        return maskrom;
    }

private:
    libusb_context* ctx_ = nullptr;
};

// CPU and wall time per check, median of rounds, ours and the bare one alternating.
void compare_checks(const char* tools_name) {
    vb::VirtualBoard board;
    board.add();  // the boot ROM: the check then asks both tools
    auto w = make_window();
    BareCheck bare;
    const int n = quick ? 5 : 20;
    w->check_ready();  // warm: libusb's context, the first tool start
    if (w->label3->text() != QStringLiteral("Maskrom mode"))
        throw std::runtime_error("the check did not find the board: " + w->label3->text().toStdString());
    if (!bare()) throw std::runtime_error("the bare check did not find the board");
    std::vector<double> cpu, wall, bare_cpu, bare_wall;
    auto measure = [&](const std::function<void()>& f, std::vector<double>& c, std::vector<double>& t) {
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) f();
        t.push_back(seconds_since(t0) / n);
        c.push_back((cpu_seconds() - c0) / n);
    };
    for (int r = 0; r < rounds(8); ++r) {  // either first in turn
        if (r % 2) measure([&] { bare(); }, bare_cpu, bare_wall);
        measure([&] { w->check_ready(); }, cpu, wall);
        if (!(r % 2)) measure([&] { bare(); }, bare_cpu, bare_wall);
    }
    add_row({fmt("state check (%s), CPU per check", tools_name),
             fmt("%s (wall %s)", ms(median(cpu)).c_str(), ms(median(wall)).c_str()),
             fmt("bare check: %s (wall %s)", ms(median(bare_cpu)).c_str(), ms(median(bare_wall)).c_str()),
             median(cpu) / median(bare_cpu)});
}

void state_check() {
    {
        QuickTools tools;
        compare_checks("tool scripts that exit at once");
    }
    // What a user pays: the real tools, which look at the bus themselves.
    if (bare_find("fastboot").empty() || bare_find("lsusb").empty())
        throw std::runtime_error("the real fastboot and lsusb are not on PATH");
    compare_checks("the real fastboot and lsusb");
}

KV_BENCH_FIGURE(30, "state check", state_check);

// Ends the loop at the first paint of the watched widget. exit(), not quit(): a quit
// closes the application's windows as well.
class FirstPaint : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && !painted) {
            painted = true;
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        }
        return QObject::eventFilter(o, e);
    }
};

double cpu_per_second_for(double seconds) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    QTimer::singleShot(int(seconds * 1000), [] { QCoreApplication::exit(0); });
    QApplication::exec();
    return (cpu_seconds() - c0) / seconds_since(t0);
}

// The child: its own board with the boot ROM and the quick tools, on the platform
// the parent chose. Prints "OURS REFERENCE CHECKS": median CPU seconds per second
// of the idle window after its first paint and of the bare check on the same 100 ms
// timer, and the window's checks per second.
int idle_child(const std::vector<std::string>&) {
    int argc = 1;
    char name[] = "kv_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    vb::VirtualBoard board;
    board.add();
    QuickTools tools;
    const double span = quick ? 1.0 : 3.0;
    std::vector<double> ours, ref, rate;
    auto window_idle = [&] {
        auto w = make_window();
        w->check_ready();
        FirstPaint watch;
        w->master->installEventFilter(&watch);
        w->master->show();
        QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
        if (QApplication::exec() != 0 || !watch.painted) throw std::runtime_error("the window was never painted");
        const int calls0 = tools.lsusb_calls();
        const auto t0 = Clock::now();
        ours.push_back(cpu_per_second_for(span));
        rate.push_back((tools.lsusb_calls() - calls0) / seconds_since(t0));
    };
    auto bare_idle = [&] {
        BareCheck bare;
        QObject context;
        std::function<void()> tick = [&] {
            bare();
            QTimer::singleShot(100, &context, tick);
        };
        tick();
        ref.push_back(cpu_per_second_for(span));
    };
    for (int r = 0; r < rounds(4); ++r) {  // either first in turn
        if (r % 2) bare_idle();
        window_idle();
        if (!(r % 2)) bare_idle();
    }
    printf("%f %f %f\n", median(ours), median(ref), median(rate));
    return 0;
}

KV_BENCH_CHILD("idle", idle_child);

void idle() {
    auto one = [&](const char* where, const std::vector<std::string>& env) {
        const std::string out = run_child("idle", {}, env);
        double o = 0, r = 0, rate = 0;
        if (sscanf(out.c_str(), "%lf %lf %lf", &o, &r, &rate) != 3) throw std::runtime_error("child said: " + out);
        add_row({fmt("idle window after its first paint, %s, CPU per second", where),
                 fmt("%.1f ms/s (%.1f checks/s)", o * 1000, rate),
                 fmt("bare check on the same 100 ms timer: %.1f ms/s", r * 1000), o / r});
    };
    one("offscreen", {"QT_QPA_PLATFORM=offscreen"});
    Xvfb x;
    one("X11 (Xvfb)", {fmt("DISPLAY=:%d", x.display()), "QT_QPA_PLATFORM=xcb"});
}

KV_BENCH_FIGURE(40, "idle window", idle);

}  // namespace
}  // namespace kvbench

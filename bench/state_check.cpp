// The state check and the idle window, each against a bare check that does the same
// work. A check scans USB with libusb once for all it looks for (the boot ROM's ids,
// the USB disk's, an interface that fastboot lists: class ff, subclass 42, protocol
// 03), finds fastboot on PATH, and starts `fastboot devices -l` only while the scan
// shows such an interface; lsusb is never started.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bench/bench.h"
#include "ui/window.h"

namespace kvbench {
namespace {

namespace vb = kv::vboard;

// What one bare scan saw.
struct Seen {
    bool maskrom = false, usbdisk = false, fastboot = false;
};

// A check as a program without our layers would make it: one device list and each
// device's ids; with `tools`, also each device's configuration's interfaces and what
// the check started then (see `Tools`).
class BareCheck {
public:
    // None: what any program must do to see the board at all, the device list and
    // each device's descriptor, nothing more. Listing: also the interfaces of each
    // device's active configuration, fastboot found on PATH, and started while the
    // scan shows its interface, as the window does now. Both: fastboot and lsusb
    // started at every check, as the window did before.
    enum class Tools { none, listing, both };
    explicit BareCheck(Tools tools = Tools::none) : tools_(tools) {
        if (libusb_init(&ctx_) != 0) throw std::runtime_error("libusb_init failed");
    }
    ~BareCheck() { libusb_exit(ctx_); }
    BareCheck(const BareCheck&) = delete;
    BareCheck& operator=(const BareCheck&) = delete;

    Seen operator()() {
        Seen seen;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
            seen.maskrom = seen.maskrom || (d.idVendor == 0x1b8e && d.idProduct == 0xc003);
            seen.usbdisk = seen.usbdisk || (d.idVendor == 0x1b8e && d.idProduct == 0x2200);
            libusb_config_descriptor* c = nullptr;
            if (tools_ == Tools::none || seen.fastboot || libusb_get_active_config_descriptor(list[i], &c) != 0)
                continue;
            for (uint8_t f = 0; f < c->bNumInterfaces; ++f)
                for (int a = 0; a < c->interface[f].num_altsetting; ++a) {
                    const libusb_interface_descriptor& s = c->interface[f].altsetting[a];
                    seen.fastboot = seen.fastboot || (s.bInterfaceClass == 0xff && s.bInterfaceSubClass == 0x42 &&
                                                      s.bInterfaceProtocol == 0x03);
                }
            libusb_free_config_descriptor(c);
        }
        libusb_free_device_list(list, 1);
        std::string out;
        if (tools_ == Tools::listing) {
            const std::string fastboot = bare_find("fastboot");
            if (seen.fastboot && !fastboot.empty()) spawn_and_wait({fastboot, "devices", "-l"}, &out);
        } else if (tools_ == Tools::both) {
            spawn_and_wait({bare_find("fastboot"), "devices"}, &out);
            if (out.find("fastboot") == std::string::npos) spawn_and_wait({bare_find("lsusb")}, &out);
        }
        return seen;
    }

private:
    Tools tools_;
    libusb_context* ctx_ = nullptr;
};

// The bus of a figure: the boot ROM (no tool is started) or the board in fastboot
// mode (fastboot is started at each check).
enum class Bus { maskrom, fastboot };

const char* mode_shown(Bus bus) { return bus == Bus::maskrom ? "Maskrom mode" : "Fastboot mode"; }

// CPU per check, ours and the bare one side by side in rounds of `n` checks.
void compare_checks(const std::string& figure, Bus bus, bool real_fastboot) {
    // Counts the starts where the real tool is not wanted: none may come.
    std::unique_ptr<QuickTools> counted;
    if (bus == Bus::maskrom) counted = std::make_unique<QuickTools>();
    vb::VirtualBoard board;
    board.add(bus == Bus::maskrom ? vb::DeviceSpec{} : vb::fastboot_mode());
    auto w = make_window();
    BareCheck bare(BareCheck::Tools::listing);
    // A check that starts no tool takes some 50 us: more of them make a round.
    const int n = quick ? 5 : bus == Bus::maskrom ? 400 : 20;
    w->check_ready();  // warm: libusb's context, the first tool start
    // The quick script lists nothing: the window then sees no board.
    const char* shown = real_fastboot || bus == Bus::maskrom ? mode_shown(bus) : "Not detected";
    if (w->label3->text() != QString::fromLatin1(shown))
        throw std::runtime_error(figure + ": the check showed " + w->label3->text().toStdString());
    const Seen seen = bare();
    if (bus == Bus::maskrom ? !seen.maskrom || seen.fastboot : !seen.fastboot)
        throw std::runtime_error(figure + ": the bare check did not see the bus as it is");
    double wall = 0, bare_wall = 0;
    auto measure = [&](const std::function<void()>& f, double& t) {
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) f();
        t += seconds_since(t0) / n;
        return (cpu_seconds() - c0) / n;
    };
    Pairs pairs(goal_margin(figure), 9, 60);
    while (pairs.more()) {
        double ours = 0, ref = 0;
        if (pairs.ours_first()) {
            ours = measure([&] { w->check_ready(); }, wall);
            ref = measure([&] { bare(); }, bare_wall);
        } else {
            ref = measure([&] { bare(); }, bare_wall);
            ours = measure([&] { w->check_ready(); }, wall);
        }
        pairs.add(ours, ref);
    }
    if (counted && counted->fastboot_calls() != 0)
        throw std::runtime_error(figure + fmt(": fastboot was started %d times", counted->fastboot_calls()));
    const double k = double(pairs.size());
    const RatioRange range = pairs.range();
    add_row({figure, fmt("%s (wall %s)", ms(pairs.ours()).c_str(), ms(wall / k).c_str()),
             fmt("bare check: %s (wall %s); %s", ms(pairs.reference()).c_str(), ms(bare_wall / k).c_str(),
                 range_text(range).c_str()),
             range.median, range});
}

void state_check() {
    if (bare_find("fastboot").empty()) throw std::runtime_error("the real fastboot is not on PATH");
    compare_checks("state check, the boot ROM on the bus (no tool started), CPU per check", Bus::maskrom, false);
    {
        QuickTools tools;
        compare_checks("state check, fastboot mode (a quick fastboot script), CPU per check", Bus::fastboot, false);
    }
    // What a user pays: the real tool, which looks at the bus itself.
    compare_checks("state check, fastboot mode (the real fastboot), CPU per check", Bus::fastboot, true);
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

// Counts the one-shot timers that fire: the window's chain of checks and the bare
// loop's each arm one per check, and nothing else arms one while idle. A one-shot
// timer whose context has gone still fires (and calls nothing): `settle` lets those
// of a phase that has ended fire before the next is counted.
class Ticks : public QObject {
public:
    int fired = 0;
    Clock::time_point first, last;  // of those since `fired` was last read as 0
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Timer && strcmp(o->metaObject()->className(), "QSingleShotTimer") == 0) {
            last = Clock::now();
            if (fired++ == 0) first = last;
        }
        return QObject::eventFilter(o, e);
    }
    // Per second, from the first to the last since the count was cleared: a span's
    // edges would add or drop one.
    double rate() const {
        return fired > 1 ? (fired - 1) / std::chrono::duration<double>(last - first).count() : 0;
    }
};

// Runs the event loop for that long, or until `done` ends it earlier with exit(0).
// A timer object of its own: it arms no one-shot timer and leaves none behind.
int loop_for(double seconds) {
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(int(seconds * 1000));
    return QApplication::exec();
}

void settle() { loop_for(0.15); }

struct PerSecond {
    double cpu = 0, checks = 0;
};

PerSecond idle_for(double seconds, Ticks& ticks) {
    ticks.fired = 0;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    loop_for(seconds);
    const double t = seconds_since(t0);
    return {(cpu_seconds() - c0) / t, ticks.rate()};
}

// The child: its own board and tools, on the platform the parent chose. Its
// arguments: the bus ("maskrom": the boot ROM and the real tools, no tool started;
// "fastboot": the board in fastboot mode and the quick fastboot script, started at
// each check) and the goal's margin. Prints "OURS REFERENCE RATIO LOW HIGH ROUNDS
// CHECKS BARE_CHECKS STARTS WAS": median CPU seconds per second of the idle window
// after its first paint and of the bare check on the same 100 ms timer, the ratio's
// median and range, the rounds, checks per second of each, the window's fastboot
// starts per check, and (maskrom) the CPU per second of the bare check as the window
// made it before, both real tools started every check.
int idle_child(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    const Bus bus = args[0] == "maskrom" ? Bus::maskrom : Bus::fastboot;
    int argc = 1;
    char name[] = "kv_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Ticks ticks;
    app.installEventFilter(&ticks);
    vb::VirtualBoard board;
    board.add(bus == Bus::maskrom ? vb::DeviceSpec{} : vb::fastboot_mode());
    std::unique_ptr<QuickTools> tools;
    if (bus == Bus::fastboot) tools = std::make_unique<QuickTools>();
    const double span = quick ? 0.5 : 1.5;
    Pairs pairs(std::stod(args[1]), 9, 30);
    std::vector<double> rate, bare_rate, starts;
    auto window_idle = [&] {
        auto w = make_window();
        w->check_ready();
        if (bus == Bus::maskrom && w->label3->text() != QStringLiteral("Maskrom mode"))
            throw std::runtime_error("the window did not see the board: " + w->label3->text().toStdString());
        FirstPaint watch;
        w->master->installEventFilter(&watch);
        w->master->show();
        if (loop_for(20) != 0 || !watch.painted) throw std::runtime_error("the window was never painted");
        settle();
        const int calls0 = tools ? tools->fastboot_calls() : 0;
        const PerSecond p = idle_for(span, ticks);
        rate.push_back(p.checks);
        if (tools) starts.push_back(double(tools->fastboot_calls() - calls0) / std::max(1, ticks.fired));
        return p.cpu;
    };
    auto bare_idle = [&](BareCheck::Tools what) {
        BareCheck bare(what);
        QObject context;
        std::function<void()> tick = [&] {
            bare();
            QTimer::singleShot(100, &context, tick);
        };
        tick();
        settle();
        const PerSecond p = idle_for(span, ticks);
        bare_rate.push_back(p.checks);
        return p.cpu;
    };
    const BareCheck::Tools now = bus == Bus::maskrom ? BareCheck::Tools::none : BareCheck::Tools::listing;
    while (pairs.more()) {
        double ours = 0, ref = 0;
        if (pairs.ours_first()) {
            ours = window_idle();
            ref = bare_idle(now);
        } else {
            ref = bare_idle(now);
            ours = window_idle();
        }
        pairs.add(ours, ref);
    }
    std::vector<double> was;
    if (bus == Bus::maskrom)
        for (int r = 0; r < rounds(3); ++r) was.push_back(bare_idle(BareCheck::Tools::both));
    const RatioRange range = pairs.range();
    printf("%f %f %f %f %f %zu %f %f %f %f\n", pairs.ours(), pairs.reference(), range.median, range.low, range.high,
           range.rounds, median(rate), median(bare_rate), median(starts), median(was));
    return 0;
}

KV_BENCH_CHILD("idle", idle_child);

void idle() {
    if (bare_find("fastboot").empty() || bare_find("lsusb").empty())
        throw std::runtime_error("the real fastboot and lsusb are not on PATH");
    auto one = [&](Bus bus, const char* where, const std::vector<std::string>& env) {
        const std::string figure =
            bus == Bus::maskrom
                ? fmt("idle window, the real fastboot (none started: the boot ROM on the bus), %s, CPU per second",
                      where)
                : fmt("idle window, a tool started at each check (a quick fastboot script), %s, CPU per second",
                      where);
        const std::string out =
            run_child("idle", {bus == Bus::maskrom ? "maskrom" : "fastboot", fmt("%f", goal_margin(figure))}, env);
        double o = 0, r = 0, rate = 0, bare_rate = 0, starts = 0, was = 0;
        RatioRange range;
        if (sscanf(out.c_str(), "%lf %lf %lf %lf %lf %zu %lf %lf %lf %lf", &o, &r, &range.median, &range.low,
                   &range.high, &range.rounds, &rate, &bare_rate, &starts, &was) != 10)
            throw std::runtime_error("child said: " + out);
        const std::string checks = bus == Bus::maskrom ? fmt("%.1f checks/s", rate)
                                                       : fmt("%.1f checks/s, %.2f fastboot starts a check", rate, starts);
        add_row({figure, fmt("%.1f ms/s (%s)", o * 1000, checks.c_str()),
                 fmt("bare %s, same 100 ms timer: %.1f ms/s (%.1f checks/s); %s",
                     bus == Bus::maskrom ? "libusb scan" : "scan and fastboot start", r * 1000, bare_rate,
                     range_text(range).c_str()),
                 range.median, range});
        if (bus == Bus::maskrom)
            add_row({fmt("the same as the check was, both real tools started every check, %s, CPU per second", where),
                     fmt("%.1f ms/s (bare: scan, fastboot devices, lsusb)", was * 1000),
                     fmt("bare libusb scan, same 100 ms timer: %.1f ms/s", r * 1000), was / r});
    };
    one(Bus::fastboot, "offscreen", {"QT_QPA_PLATFORM=offscreen"});
    one(Bus::maskrom, "offscreen", {"QT_QPA_PLATFORM=offscreen"});
    Xvfb x;
    const std::vector<std::string> x11 = {fmt("DISPLAY=:%d", x.display()), "QT_QPA_PLATFORM=xcb"};
    one(Bus::fastboot, "X11 (Xvfb)", x11);
    one(Bus::maskrom, "X11 (Xvfb)", x11);
}

KV_BENCH_FIGURE(40, "idle window", idle);

}  // namespace
}  // namespace kvbench

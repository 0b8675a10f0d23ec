// Start-up to the first paint under Xvfb: the program's window, built as main()
// builds it with its first state check, against a plain Qt window holding the same
// widgets that makes the same first check, bare, before its first paint.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bench/bench.h"
#include "system/paths.h"
#include "ui/window.h"

namespace kvbench {
namespace {

namespace vb = kv::vboard;

// Reports the first paint of the top-level widget on standard output and quits.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && !done_) {
            done_ = true;
            printf("painted\n");
            fflush(stdout);
            QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        }
        return QObject::eventFilter(o, e);
    }

private:
    bool done_ = false;
};

// The bare first check: one scan of the devices' ids and interfaces, and fastboot
// found on PATH; the bus is empty, so no tool is started, as in the window's.
void bare_first_check() {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) == 0) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            libusb_config_descriptor* c = nullptr;
            if (libusb_get_active_config_descriptor(list[i], &c) == 0) libusb_free_config_descriptor(c);
        }
        libusb_free_device_list(list, 1);
        libusb_exit(ctx);
    }
    if (bare_find("fastboot").empty()) throw std::runtime_error("no fastboot on PATH");
}

int paint_child(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    int argc = 1;
    char name[] = "kv_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    FirstPaint watch;
    QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
    if (args[0] == "window") {
        kv::system::set_basedir(QCoreApplication::applicationDirPath());
        kv::ui::Window window{QStringLiteral(KV_SOURCE_DIR "/packaging/kelmo.png")};
        window.title(QStringLiteral("KV USB Boot Helper V1.0.0"));
        window.align_center(810, 640);
        window.create_widget();
        window.grid_widget();
        window.check_ready();
        window.master->installEventFilter(&watch);
        return window.mainloop();
    }
    QWidget top;
    top.setWindowTitle(QStringLiteral("KV USB Boot Helper V1.0.0"));
    auto* grid = new QGridLayout(&top);
    auto* frame = new QGroupBox(QStringLiteral("Vesk"));
    grid->addWidget(frame, 0, 0);
    auto* g = new QGridLayout(frame);
    g->addWidget(new QLabel(QStringLiteral("No selected file")), 2, 0, 1, 4);
    g->addWidget(new QPushButton(QStringLiteral("Select")), 2, 4);
    g->addWidget(new QLabel, 4, 0, 1, 6);
    g->addWidget(new QLabel(QStringLiteral("Not detected")), 10, 0, 1, 4);
    g->addWidget(new QPushButton(QStringLiteral(" Run  ")), 10, 4);
    g->addWidget(new QPushButton(QStringLiteral("Erase")), 10, 5);
    g->addWidget(new QPlainTextEdit, 14, 0, 1, 6);
    g->addWidget(new QScrollBar(Qt::Vertical), 14, 6);
    g->addWidget(new QLabel, 16, 0, 1, 6);
    top.resize(810, 640);
    bare_first_check();
    top.installEventFilter(&watch);
    top.show();
    return QApplication::exec();
}

KV_BENCH_CHILD("paint", paint_child);

double time_to_paint(const char* kind, const Xvfb& x) {
    const auto t0 = Clock::now();
    const std::string out = run_child("paint", {kind}, {fmt("DISPLAY=:%d", x.display()), "QT_QPA_PLATFORM=xcb"});
    const double t = seconds_since(t0);
    if (out.find("painted") == std::string::npos) throw std::runtime_error(fmt("the %s child did not paint", kind));
    return t;
}

void startup() {
    vb::VirtualBoard board;  // an empty bus for the first check, which the children inherit
    QuickTools tools;
    Xvfb x;
    std::vector<double> ours, bare;
    for (int r = 0; r < rounds(9); ++r) {
        ours.push_back(time_to_paint("window", x));
        bare.push_back(time_to_paint("bare", x));
    }
    const double o = median(ours), b = median(bare);
    add_row({"start-up to the first paint (Xvfb), wall", ms(o),
             "plain Qt window, same widgets, same first check: " + ms(b), o / b});
}

KV_BENCH_FIGURE(50, "start-up", startup);

}  // namespace
}  // namespace kvbench

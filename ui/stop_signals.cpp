#include "ui/stop_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <string>

#include "system/stop.h"

namespace kv::ui {

void end_loop_on_stop_signal(QObject* context) {
    const std::string why = kv::system::install_stop_handlers();
    if (!why.empty()) std::fprintf(stderr, "kv-usb-boot-helper: %s\n", why.c_str());
    if (kv::system::stop_fd() < 0) {
        // Nothing to watch: the loop looks at the signal in steps instead.
        if (kv::system::stop_step_ms() <= 0) return;
        auto* timer = new QTimer(context);
        QObject::connect(timer, &QTimer::timeout, timer, [timer] {
            if (!kv::system::stop_signal()) return;
            timer->stop();
            QCoreApplication::exit(128 + kv::system::stop_signal());
        });
        timer->start(kv::system::stop_step_ms());
        return;
    }
    auto* notifier = new QSocketNotifier(kv::system::stop_fd(), QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        // The pipe stays readable: once is enough.
        notifier->setEnabled(false);
        // Every loop ends, a file dialog's too. An action that is running sees the
        // signal at its next step, ends, and its handler returns into a loop that
        // has been told to end.
        QCoreApplication::exit(128 + kv::system::stop_signal());
    });
}

int exit_status(int loop_status) {
    const int signal = kv::system::stop_signal();
    if (!signal) return loop_status;
    std::fprintf(stderr, "kv-usb-boot-helper: stopped by %s\n", kv::system::signal_name(signal));
    return 128 + signal;
}

}  // namespace kv::ui

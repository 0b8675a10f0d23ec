// What the stop signals are alike in on every system; what differs is in stop.cpp
// (POSIX) and stop_win.cpp (Windows).
#include "system/stop.h"
#include "system/stop_common.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>

namespace kv::sys {

Stopped::Stopped(int signal) : std::runtime_error(std::string("stopped by ") + signal_name(signal)), signal_(signal) {}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: break;
    }
    if (const char* own = detail::own_signal_name(signal)) return own;
    static thread_local char buf[24];
    std::snprintf(buf, sizeof buf, "signal %d", signal);
    return buf;
}

void check_stop() {
    if (const int s = stop_signal()) throw Stopped(s);
}

void pause_unless_stopped(std::chrono::milliseconds d) {
    check_stop();
    const QDeadlineTimer deadline(d.count());
    for (qint64 left; (left = deadline.remainingTime()) > 0;) {
        // At most a quarter of an hour at a time: the waits take an int.
        detail::wait_for_stop_signal(std::min<qint64>(left, 1000 * 1000));
        check_stop();
    }
}

}  // namespace kv::sys

// What the stop signals are alike in on every system; what differs is in stop.cpp
// (POSIX) and stop_win.cpp (Windows).
#include "system/stop.h"
#include "system/stop_common.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

namespace kv::system {

namespace {

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler notes the signal");
bool g_installed = false;
bool g_wakes = false;  // whether a stop signal wakes the waits

}  // namespace

namespace detail {

bool note_stop_signal(int signal) {
    int none = 0;
    return g_signal.compare_exchange_strong(none, signal);
}

}  // namespace detail

std::string install_stop_handlers() {
    if (g_installed) return {};
    g_installed = true;
    const std::string why = detail::install_system_handlers();
    g_wakes = why.empty();
    if (g_wakes) return {};
    return "stop signals are looked for only every " + std::to_string(detail::STOP_STEP_MS) + " ms: " + why;
}

int stop_step_ms() { return g_installed && !g_wakes ? detail::STOP_STEP_MS : 0; }

int stop_signal() { return g_signal.load(); }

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

}  // namespace kv::system

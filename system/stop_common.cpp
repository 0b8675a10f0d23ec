// What the stop signals are alike in on every system; what differs is in stop.cpp
// (POSIX) and stop_win.cpp (Windows).
#include "system/stop.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace kv::board {

Stopped::Stopped(int signal) : std::runtime_error(std::string("stopped by ") + signal_name(signal)), signal_(signal) {}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
#ifdef SIGHUP  // not on Windows
        case SIGHUP: return "SIGHUP";
#endif
        default: break;
    }
    static thread_local char buf[24];
    std::snprintf(buf, sizeof buf, "signal %d", signal);
    return buf;
}

void check_stop() {
    if (const int s = stop_signal()) throw Stopped(s);
}

}  // namespace kv::board

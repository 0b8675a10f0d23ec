// What the stop signals are alike in on every system; what differs is in stop.cpp
// (POSIX) and stop_win.cpp (Windows).
#include "system/stop.h"

#include <string>

namespace kv::board {

Stopped::Stopped(int signal) : std::runtime_error(std::string("stopped by ") + signal_name(signal)), signal_(signal) {}

void check_stop() {
    if (const int s = stop_signal()) throw Stopped(s);
}

}  // namespace kv::board

// What each system's stop code gives the code they share (stop_common.cpp), and
// what it takes from there.
#pragma once

#include <string>

namespace kv::system::detail {

// Without their wake-up (a pipe, an event) the waits look at stop_signal() this often.
inline constexpr int STOP_STEP_MS = 50;

// Installs this system's handlers. Returns why the waits cannot be woken by a stop
// signal ("their pipe cannot be made (...)"), the handlers being in all the same;
// empty when they can.
std::string install_system_handlers();

// Notes a stop signal: true for the first one, false when one came before. Safe in a
// signal handler (a lock-free atomic).
bool note_stop_signal(int signal);

// Waits up to ms for a stop signal, or less (the caller looks again).
void wait_for_stop_signal(long long ms);

// The name of a stop signal of this system's own beyond SIGINT and SIGTERM, or null.
const char* own_signal_name(int signal);

}  // namespace kv::system::detail

// What each system's stop code gives the code they share (stop_common.cpp).
#pragma once

namespace kv::sys::detail {

// Waits up to ms for a stop signal, or less (the caller looks again).
void wait_for_stop_signal(long long ms);

// The name of a stop signal of this system's own beyond SIGINT and SIGTERM, or null.
const char* own_signal_name(int signal);

}  // namespace kv::sys::detail

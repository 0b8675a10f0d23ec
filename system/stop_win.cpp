// Stopping on Windows: Ctrl+C is SIGINT; Ctrl+Break and the console's close (or the
// session's end) are SIGTERM. The handler runs on a thread of its own that the
// system starts; it notes the first event and sets an event that the waits see. A
// second one goes to the system's default handler, which ends the program at once.
#include "system/stop.h"
#include "system/stop_common.h"


#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>

#include <windows.h>

namespace kv::sys {
namespace {

std::atomic<int> g_signal{0};
HANDLE g_event = nullptr;
bool g_installed = false;

// Without the event the pause wakes this often to look at g_signal.
constexpr int STEP_MS = 50;

BOOL WINAPI on_console_event(DWORD type) {
    const int signal = type == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, signal)) return FALSE;
    if (g_event) ::SetEvent(g_event);
    // After a close the system ends the program as soon as this returns: give the
    // program the time to end its tool and let the board go (the system allows 5 s).
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) ::Sleep(4000);
    return TRUE;
}

}  // namespace

std::string install_stop_handlers() {
    if (g_installed) return {};
    g_installed = true;
    g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    if (g_event) return {};
    return "stop signals are looked for only every " + std::to_string(STEP_MS) +
           " ms: their event cannot be made (error " + std::to_string(::GetLastError()) + ")";
}

// The waits on Windows look at stop_signal() themselves; only the pause needs the event.
int stop_step_ms() { return g_installed && !g_event ? STEP_MS : 0; }

int stop_signal() { return g_signal.load(); }

// No descriptor to poll on Windows: the waits there look at stop_signal().
int stop_fd() { return -1; }

namespace detail {

void wait_for_stop_signal(long long ms) {
    if (g_event)
        ::WaitForSingleObject(g_event, static_cast<DWORD>(ms));
    else
        ::Sleep(static_cast<DWORD>(std::min<long long>(ms, STEP_MS)));
}

const char* own_signal_name(int) { return nullptr; }

}  // namespace detail

}  // namespace kv::sys

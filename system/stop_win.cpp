// Stopping on Windows: Ctrl+C is SIGINT; Ctrl+Break and the console's close (or the
// session's end) are SIGTERM. The handler runs on a thread of its own that the
// system starts; it notes the first event and sets an event that the waits see. A
// second one goes to the system's default handler, which ends the program at once.
#include "system/stop.h"
#include "system/stop_common.h"

#include <algorithm>
#include <csignal>
#include <string>

#include <windows.h>

namespace kv::system {
namespace {

HANDLE g_event = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    const int signal = type == CTRL_C_EVENT ? SIGINT : SIGTERM;
    if (!detail::note_stop_signal(signal)) return FALSE;
    if (g_event) ::SetEvent(g_event);
    // After a close the system ends the program as soon as this returns: give the
    // program the time to end its tool and let the board go (the system allows 5 s).
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) ::Sleep(4000);
    return TRUE;
}

}  // namespace

// No descriptor to poll on Windows: the waits there look at stop_signal(), and only
// the pause waits for the event.
int stop_fd() { return -1; }

namespace detail {

std::string install_system_handlers() {
    g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    if (g_event) return {};
    return "their event cannot be made (error " + std::to_string(::GetLastError()) + ")";
}

void wait_for_stop_signal(long long ms) {
    if (g_event)
        ::WaitForSingleObject(g_event, static_cast<DWORD>(ms));
    else
        ::Sleep(static_cast<DWORD>(std::min<long long>(ms, STOP_STEP_MS)));
}

const char* own_signal_name(int) { return nullptr; }

}  // namespace detail

}  // namespace kv::system

// The POSIX form; Windows has its own in stop_win.cpp.
#include "system/stop.h"
#include "system/stop_common.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kv::system {
namespace {

int g_pipe[2] = {-1, -1};

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void on_stop_signal(int signal) {
    const int saved = errno;
    // From now on every stop signal has its default action, whatever its kind: the
    // second one ends the program at once.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (const int s : STOP_SIGNALS) ::sigaction(s, &dfl, nullptr);
    if (!detail::note_stop_signal(signal)) {
        // A second one that came in before the reset above: its own default action,
        // delivered as this handler returns.
        ::raise(signal);
        errno = saved;
        return;
    }
    // Never drained: the read end stays readable, so every wait from now on sees it.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int stop_fd() { return g_pipe[0]; }

namespace detail {

std::string install_system_handlers() {
    std::string why;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("their pipe cannot be made (") + std::strerror(errno) + ")";
        // The handler's write then goes nowhere; the signal is still noted.
        g_pipe[0] = g_pipe[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int s : STOP_SIGNALS) sigaction(s, &sa, nullptr);
    return why;
}

void wait_for_stop_signal(long long ms) {
    const long long step = stop_step_ms() > 0 ? std::min<long long>(ms, stop_step_ms()) : ms;
    pollfd p{stop_fd(), POLLIN, 0};
    ::poll(&p, stop_fd() >= 0 ? 1 : 0, static_cast<int>(step));
}

const char* own_signal_name(int signal) { return signal == SIGHUP ? "SIGHUP" : nullptr; }

}  // namespace detail

}  // namespace kv::system

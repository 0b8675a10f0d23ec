// Ending on SIGINT, SIGTERM and SIGHUP: the handler only notes the signal; the code
// that waits (a tool's run, the pause before BL2, kvboot's polling) sees it, stops
// what it is doing and lets the caller unwind, so that the tool is ended and the
// board's interface released on the way out.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace kv::system {

// The work was told to stop: by a stop signal, what() "stopped by SIGTERM"; or by its
// caller (the window was closed), signal() 0 and what() the caller's reason.
class Stopped : public std::runtime_error {
public:
    explicit Stopped(int signal);
    explicit Stopped(const std::string& why) : std::runtime_error(why), signal_(0) {}
    int signal() const { return signal_; }

private:
    int signal_;
};

// Installs the handlers (once; later calls do nothing). A second stop signal, of any
// of the three kinds, ends the program at once by its default action: the kernel
// still ends the tool (it dies with its parent) and closes the board. Returns, for
// the caller to tell, why stop signals can only be looked for in steps of
// stop_step_ms() (no descriptor for stop_fd() could be made); the handlers are in
// all the same. Empty when all is well, and on every later call.
std::string install_stop_handlers();

// The first stop signal that arrived, or 0.
int stop_signal();

// Readable for good once a stop signal has arrived; -1 before install_stop_handlers,
// or when it could not be made.
int stop_fd();

// How long a wait may go without looking at stop_signal() when stop_fd() is -1 though
// the handlers are in; 0 otherwise (stop_fd() tells, or no handler notes a signal).
int stop_step_ms();

// Throws Stopped once a stop signal has arrived.
void check_stop();

// Sleeps for d, or throws Stopped as soon as a stop signal arrives.
void pause_unless_stopped(std::chrono::milliseconds d);

// "SIGTERM", "SIGINT", "SIGHUP", else "signal N".
const char* signal_name(int signal);

}  // namespace kv::system

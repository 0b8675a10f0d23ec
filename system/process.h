// Running an external tool to its end; where it is taken from is system/tools.h.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>
#include <utility>

namespace kv::system {

// A tool that could not be found, started or finished, or whose output was refused.
// The message names the tool and the cause ("fastboot: exited with status 1").
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ToolError(const std::string& what, QString printed) : std::runtime_error(what), printed_(std::move(printed)) {}
    // What the tool printed before it exited with a failure status of its own (its
    // reason is often in there); empty for every other failure.
    const QString& printed() const { return printed_; }

private:
    QString printed_;
};

// The bound for a run whose caller names none. The program's own runs all name
// theirs: the probes PROBE_TIMEOUT_MS, an action's listing LISTING_TIMEOUT_MS, an
// erase command ERASE_COMMAND_TIMEOUT_MS.
inline constexpr int COMMAND_TIMEOUT_MS = 120000;

// How long a probe's tool may run before it is killed, reaped and counted as failed.
// A probe runs on the window's thread, which waits for it. The limit lies an order of
// magnitude above the slowest run of the real `fastboot devices` and `lsusb` seen
// under the virtual board, a loaded machine's included (kv_bench "tool start"; the
// figures are in bench/RESULTS.md), so a slow machine does not make the mode
// flicker, while a hung tool holds the window for half a second per check instead
// of seconds.
inline constexpr int PROBE_TIMEOUT_MS = 500;

// How long the fastboot listing of an action may run: the one that finds the board
// before kvboot's commands and the window's Erase, and the one after each erase
// command that asks whether the board is still there. Each runs once per step, with
// the window's events processed meanwhile, so nothing flickers or freezes if it is
// slow; the probes' half second failed a healthy Erase under Wine on a loaded machine,
// where a first start of fastboot.exe took longer (as a virus scan of it can on
// Windows).
inline constexpr int LISTING_TIMEOUT_MS = 5000;

// More than any healthy run of the tools prints (a device list, a few lines per
// erase command) by orders of magnitude; a tool that prints without end is cut off
// here instead of filling the memory.
inline constexpr qsizetype OUTPUT_CAP_BYTES = 4 * 1024 * 1024;

// Runs a program, given by its path, to its end: no shell, the arguments apart,
// stdin from the null device, stderr to the null device or merged into stdout.
// Returns its standard output decoded as strict UTF-8, unchanged. Throws ToolError
// when it cannot start, crashes, exits non-zero, prints invalid UTF-8, prints more
// than OUTPUT_CAP_BYTES or runs past timeout_ms; throws Stopped (system/stop.h) when
// a stop signal arrives meanwhile.
//
// The tool runs in a process group of its own, and every way out of the call ends
// that whole group, so a tool's own children do not outlive the call. The tool is
// also killed by the kernel when the calling thread dies, SIGKILL included.
QString output(const QString& program, const QStringList& args, bool merge_stderr = false,
               int timeout_ms = COMMAND_TIMEOUT_MS);

// What a thread does while output() waits for its tool: called on that thread once
// before the tool starts and then at least every step_ms until it has ended. The
// window processes its events here, so that it paints and takes its close while a
// tool runs. Whatever the hook throws ends the tool's whole group and leaves
// output() unchanged. A call of output() from inside the hook waits without it. The
// tool's limit is looked at between calls: a hook that runs long (a modal dialog)
// holds the tool's end back until it returns. Returns the hook it replaces; an empty
// one means none.
struct WaitHook {
    std::function<void()> call;
    int step_ms = 10;
};
WaitHook set_wait_hook(WaitHook hook);

}  // namespace kv::system

// What the tool runners of both systems share. The wait for a tool's end is written
// once, in process_common.cpp: the time limit, the stop signals, the output cap, the
// wait hook and the exit status put into words. Each system only starts a tool and
// ends it with all it started, in a way of its own: process.cpp (POSIX: a process
// group, PR_SET_PDEATHSIG, a child subreaper) and process_win.cpp (a job object).
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <memory>

#include "system/process.h"

namespace kv::system::detail {

// A killed child normally goes within milliseconds; this only keeps a child stuck
// in the kernel from holding the caller for ever.
inline constexpr int REAP_MS = 5000;

// Throws ToolError "TOOL: CAUSE".
[[noreturn]] void fail(const QString& tool, const QString& cause);

// How a tool ended.
struct Exit {
    QString cause;         // a status of the system's own, put into words: the failure, whatever follows
    bool crashed = false;  // ended by a signal or an exception
    int code = 0;          // its exit status otherwise
};

// A started tool as the shared wait sees it. Destroying it ends the tool with
// everything it started and reaps it, so every way out of output() (a time-out, a
// stop, the cap, a hook that throws) leaves nothing running.
class Tool {
public:
    virtual ~Tool() = default;
    // Waits up to ms for the tool to print or end, and for a stop signal where the
    // system can wake for one (the shared wait looks at it after each call); appends
    // what the tool printed to text. True once the tool has ended and been reaped.
    virtual bool wait(qint64 ms, QByteArray& text) = 0;
    // After its end: ends whatever the tool left running and appends what its output
    // still holds, without waiting past the deadline for a leftover that keeps it open.
    virtual void finish(QByteArray& text, const QDeadlineTimer& deadline) = 0;
    virtual Exit exit() const = 0;
};

// What a system's runner needs to start a tool.
struct Start {
    const QString& tool;  // its name in messages
    const QString& program;
    const QStringList& args;
    bool merge_stderr;
    int timeout_ms;
    const QDeadlineTimer& deadline;
};

// Starts the tool, each system in its own file; throws ToolError when it cannot.
std::unique_ptr<Tool> start_tool(const Start& start);

}  // namespace kv::system::detail

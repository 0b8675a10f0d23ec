// The wait for a tool's end, alike on every system; how a tool is started and ended
// is in process.cpp (POSIX) and process_win.cpp (Windows).
#include "system/process.h"

#include "system/process_common.h"
#include "system/stop.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace kv::system {

namespace detail {

void fail(const QString& tool, const QString& cause) {
    throw ToolError((tool + QStringLiteral(": ") + cause).toStdString());
}

}  // namespace detail

using namespace detail;

namespace {

QString tool_name(const QString& program) {
    const QString name = QFileInfo(program).fileName();
    return name.isEmpty() ? program : name;
}

[[noreturn]] void failed_exit(const QString& tool, int code, const QByteArray& printed) {
    throw ToolError((tool + QStringLiteral(": exited with status %1").arg(code)).toStdString(),
                    QString::fromUtf8(printed));
}

QString decode_strictly(const QString& tool, const QByteArray& bytes) {
    // Stateless: a sequence cut off at the end is an error too, not held back.
    // ConvertInitialBom: the text comes back as the tool wrote it, a BOM included.
    QStringDecoder decode(QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decode(bytes);
    if (decode.hasError()) fail(tool, QStringLiteral("output is not valid UTF-8"));
    return text;
}

void check_cap(const QString& tool, const QByteArray& text) {
    if (text.size() > OUTPUT_CAP_BYTES)
        fail(tool, QStringLiteral("printed more than %1 bytes, stopped").arg(OUTPUT_CAP_BYTES));
}

// The wait hook of this thread (set_wait_hook), and whether it is running now.
thread_local WaitHook t_hook;
thread_local bool t_in_hook = false;

// A hook is set and not already running further up this thread's stack.
bool hook_ready() { return t_hook.call && !t_in_hook; }

void call_hook() {
    t_in_hook = true;
    struct Reset {
        ~Reset() { t_in_hook = false; }
    } reset;
    // A copy: the hook may replace itself while it runs.
    const std::function<void()> call = t_hook.call;
    call();
}

}  // namespace

WaitHook set_wait_hook(WaitHook hook) { return std::exchange(t_hook, std::move(hook)); }

QString output(const QString& program, const QStringList& args, bool merge_stderr, int timeout_ms) {
    const QString tool = tool_name(program);
    timeout_ms = std::max(timeout_ms, 1);
    const QDeadlineTimer deadline(timeout_ms);
    check_stop();
    // Before anything is started: the hook may end the call as well.
    const bool hooked = hook_ready();
    const int step_ms = std::max(t_hook.step_ms, 1);
    if (hooked) call_hook();

    const std::unique_ptr<Tool> running = start_tool({tool, program, args, merge_stderr, timeout_ms, deadline});
    QByteArray text;
    QDeadlineTimer next_hook(step_ms);
    for (;;) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0) fail(tool, QStringLiteral("no answer within %1 ms, stopped").arg(timeout_ms));
        const qint64 wait_ms = hooked ? std::min(left, std::max<qint64>(next_hook.remainingTime(), 0)) : left;
        const bool ended = running->wait(wait_ms, text);
        check_stop();
        check_cap(tool, text);
        if (ended) break;
        // Whatever it throws ends the tool with all it started on the way out.
        if (hooked && next_hook.hasExpired()) {
            call_hook();
            next_hook.setRemainingTime(step_ms);
        }
    }
    running->finish(text, deadline);
    check_cap(tool, text);

    const Exit exit = running->exit();
    if (!exit.cause.isEmpty()) fail(tool, exit.cause);
    if (exit.crashed) fail(tool, QStringLiteral("crashed"));
    if (exit.code != 0) failed_exit(tool, exit.code, text);
    return decode_strictly(tool, text);
}

}  // namespace kv::system

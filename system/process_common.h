// What the tool runners of both systems share: the tool's name in messages, the
// failures, and the strict decoding of what a tool printed.
#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <QStringDecoder>

#include <functional>

#include "system/process.h"

namespace kv::sys::detail {

// A killed child normally goes within milliseconds; this only keeps a child stuck
// in the kernel from holding the caller for ever.
inline constexpr int REAP_MS = 5000;

inline QString tool_name(const QString& program) {
    const QString name = QFileInfo(program).fileName();
    return name.isEmpty() ? program : name;
}

[[noreturn]] inline void fail(const QString& tool, const QString& cause) {
    throw ToolError((tool + QStringLiteral(": ") + cause).toStdString());
}

[[noreturn]] inline void failed_exit(const QString& tool, int code, const QByteArray& printed) {
    throw ToolError((tool + QStringLiteral(": exited with status %1").arg(code)).toStdString(),
                    QString::fromUtf8(printed));
}

inline QString decode_strictly(const QString& tool, const QByteArray& bytes) {
    // Stateless: a sequence cut off at the end is an error too, not held back.
    // ConvertInitialBom: the text comes back as the tool wrote it, a BOM included.
    QStringDecoder decode(QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decode(bytes);
    if (decode.hasError()) fail(tool, QStringLiteral("output is not valid UTF-8"));
    return text;
}

inline QString too_much(qsizetype cap) { return QStringLiteral("printed more than %1 bytes, stopped").arg(cap); }

// The wait hook of this thread (set_wait_hook), and whether it is running now.
inline thread_local WaitHook t_hook;
inline thread_local bool t_in_hook = false;

// A hook is set and not already running further up this thread's stack.
inline bool hook_ready() { return t_hook.call && !t_in_hook; }

inline void call_hook() {
    t_in_hook = true;
    struct Reset {
        ~Reset() { t_in_hook = false; }
    } reset;
    // A copy: the hook may replace itself while it runs.
    const std::function<void()> call = t_hook.call;
    call();
}

}  // namespace kv::sys::detail

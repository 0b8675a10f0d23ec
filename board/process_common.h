// What the tool runners of both systems share: the tool's name in messages, the
// failures, and the strict decoding of what a tool printed.
#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <QStringDecoder>

#include "board/process.h"

namespace kv::board::detail {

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

}  // namespace kv::board::detail

// What the tests of the tool runner and of the programs that start tools share:
// files for scripts, and whether a process still runs.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <string>

#include <sys/types.h>

#include "system/process.h"

namespace kv::tooltest {

constexpr QFile::Permissions EXEC = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
constexpr QFile::Permissions PLAIN = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

inline void write_file(const QString& path, const QByteArray& bytes, QFile::Permissions perms) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    ASSERT_TRUE(f.setPermissions(perms));
}

inline QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The ToolError's message, or "<no ToolError>".
inline std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const kv::sys::ToolError& e) {
        return e.what();
    }
    return "<no ToolError>";
}

// Still running: there, and not a zombie waiting for whoever adopted it.
inline bool running(pid_t pid) {
    const QByteArray stat = read_file(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace kv::tooltest

// What the tests of the tool runner and of the programs that start tools share:
// files for scripts, tools written as scripts on a PATH of the test's own, and
// whether a process still runs.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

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
    } catch (const kv::system::ToolError& e) {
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

// A folder name that a shell would split, expand or run things from.
inline const QString NASTY_NAME = QStringLiteral("a b;$(touch pwned)&|'\"*`x` <>");

// A shell script; it finds its data files beside itself through $0, so the folder
// may have any name.
inline void write_script(const QString& dir, const QString& name, const QByteArray& body,
                         QFile::Permissions perms = EXEC) {
    write_file(dir + "/" + name, "#!/bin/sh\n" + body, perms);
}

// A tool that records its arguments in .NAME.args beside it, prints the given bytes
// to stdout and stderr and exits with the given status. Shell builtins only: each
// child process would be one more start to fit into the window's check's 500 ms on
// a loaded machine.
inline void write_tool(const QString& dir, const QString& name, const QByteArray& out, const QByteArray& err = {},
                       int status = 0) {
    const auto octal = [](const QByteArray& bytes) {  // printf's escapes, byte for byte
        QByteArray r;
        for (const char c : bytes) r += "\\" + QByteArray::number(uchar(c), 8).rightJustified(3, '0');
        return r;
    };
    write_script(dir, name,
                 "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"${0%/*}/." + name.toUtf8() +
                     ".args\"\n"
                     "printf '" + octal(out) + "'\n"
                     "printf '" + octal(err) + "' >&2\n"
                     "exit " + QByteArray::number(status) + "\n");
}

// A temporary folder whose bin/ is the whole PATH while a test runs; PATH and the
// current folder are as they were afterwards.
class ToolsOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        saved_path_ = qgetenv("PATH");
        had_path_ = qEnvironmentVariableIsSet("PATH");
        saved_cwd_ = QDir::currentPath();
        bin_ = mkdir("bin");
        set_path(bin_);
    }
    void TearDown() override {
        if (had_path_)
            qputenv("PATH", saved_path_);
        else
            qunsetenv("PATH");
        QDir::setCurrent(saved_cwd_);
    }
    QString mkdir(const QString& name) {
        const QString p = tmp_.path() + "/" + name;
        EXPECT_TRUE(QDir().mkpath(p)) << p.toStdString();
        return p;
    }
    static void set_path(const QString& path) { qputenv("PATH", path.toLocal8Bit()); }

    QTemporaryDir tmp_;
    QString bin_;
    QByteArray saved_path_;
    bool had_path_ = false;
    QString saved_cwd_;
};

}  // namespace kv::tooltest

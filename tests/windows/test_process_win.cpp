// The tool runner on Windows with a stand-in tool (stand_in.cpp) that misbehaves on
// request: what it printed comes back unchanged, and each way a tool can fail ends
// the run with its own cause, within the limit where there is one.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <windows.h>

#include <string>

#include "system/process.h"

using namespace kv::board;

namespace {

const QString stand_in = QStringLiteral(KV_STAND_IN);

std::string failure(const QStringList& args, int limit_ms, qint64* took = nullptr, QString program = stand_in) {
    QElapsedTimer t;
    t.start();
    std::string what = "<no failure>";
    try {
        output(program, args, false, limit_ms);
    } catch (const ToolError& e) {
        what = e.what();
    }
    if (took) *took = t.elapsed();
    return what;
}

TEST(WinProcess, OutputComesBackAsPrintedLineEndsAndAll) {
    EXPECT_EQ(output(stand_in, {QStringLiteral("--crlf")}), QStringLiteral("one\r\ntwo\r\n"));
}

TEST(WinProcess, EachFailureHasItsCause) {
    struct Case {
        QStringList args;
        int limit_ms;
        std::string cause;
    } cases[] = {
        {{"--hang"}, 300, "stand_in.exe: no answer within 300 ms, stopped"},
        {{"--flood"}, 60000, "stand_in.exe: printed more than 4194304 bytes, stopped"},
        {{"--bad-utf8"}, 60000, "stand_in.exe: output is not valid UTF-8"},
        {{"--exit", "3"}, 60000, "stand_in.exe: exited with status 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        qint64 took = 0;
        EXPECT_EQ(failure(c.args, c.limit_ms, &took), c.cause);
        // A limit is kept with room for Wine's own start-up, not ten times over.
        if (c.limit_ms < 1000) {
            EXPECT_LT(took, c.limit_ms + 1500);
        }
    }
}

TEST(WinProcess, AToolThatCannotStartIsNamedWithItsPath) {
    QTemporaryDir dir;
    const QString missing = dir.filePath("win32/fastboot.exe");
    const std::string got = failure({"devices"}, 5000, nullptr, missing);
    EXPECT_EQ(got.rfind("fastboot.exe: cannot start " + QDir::toNativeSeparators(missing).toStdString() + ": ", 0), 0)
        << got;
}

TEST(WinProcess, WhatAToolStartedEndsWithIt) {
    QTemporaryDir dir;
    const QString pid_file = dir.filePath("pid");
    EXPECT_EQ(failure({"--spawn", QDir::toNativeSeparators(pid_file)}, 1000),
              "stand_in.exe: no answer within 1000 ms, stopped");
    QFile f(pid_file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the tool did not start its child";
    const DWORD pid = f.readAll().trimmed().toULong();
    ASSERT_NE(pid, 0u);
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (child) {
        // Ended along with the tool, if not at once then within a moment.
        EXPECT_EQ(WaitForSingleObject(child, 2000), WAIT_OBJECT_0) << "the tool's child still runs";
        TerminateProcess(child, 1);
        CloseHandle(child);
    }
}

}  // namespace

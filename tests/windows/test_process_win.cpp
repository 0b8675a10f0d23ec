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

using namespace kv::sys;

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
        // Statuses of Windows' own, as an exception that ends a program leaves them.
        {{"--exit", "0xC0000005"}, 60000, "stand_in.exe: crashed (status 0xC0000005)"},
        {{"--exit", "0x80000003"}, 60000, "stand_in.exe: crashed (status 0x80000003)"},
        {{"--exit", "0xC0000135"},
         60000,
         "stand_in.exe: cannot start: a DLL it needs is missing beside it "
         "(for fastboot.exe: AdbWinApi.dll, AdbWinUsbApi.dll)"},
        {{"--exit", "0xC000007B"},
         60000,
         "stand_in.exe: cannot start: it or a DLL beside it is no 64-bit Windows "
         "program or is damaged (status 0xC000007B)"},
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

TEST(WinProcess, AToolThatIsNotThereIsNamedWithItsPath) {
    QTemporaryDir dir;
    const QString missing = dir.filePath("win32/fastboot.exe");
    EXPECT_EQ(failure({"devices"}, 5000, nullptr, missing),
              "fastboot.exe: cannot start: there is no file " + QDir::toNativeSeparators(missing).toStdString());
}

// The loader's refusals, from the real loader: a program copied without the DLL it
// imports, and beside one that refuses to load. (Wine's loader passes over a damaged
// DLL as if it were missing, where Windows' says 0xC000007B: that status is in the
// table above.)
TEST(WinProcess, AToolTheLoaderCannotStartIsNamedAsSuch) {
    struct Case {
        const char* name;
        bool dll;  // kv_needed.dll beside the program
        bool init_fails;
        std::string got;
    } cases[] = {
        {"with its DLL", true, false, "<no failure>"},
        {"without its DLL", false, false,
         "needs_dll.exe: cannot start: a DLL it needs is missing beside it "
         "(for fastboot.exe: AdbWinApi.dll, AdbWinUsbApi.dll)"},
        {"beside a DLL that refuses to load", true, true,
         "needs_dll.exe: cannot start: a DLL it needs failed to initialise (status 0xC0000142); "
         "copy the DLLs that came with it beside it again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString program = dir.filePath("needs_dll.exe");
        ASSERT_TRUE(QFile::copy(QStringLiteral(KV_NEEDS_DLL), program));
        if (c.dll) {
            ASSERT_TRUE(QFile::copy(QStringLiteral(KV_NEEDED_DLL), dir.filePath("kv_needed.dll")));
        }
        if (c.init_fails) qputenv("KV_DLL_INIT_FAILS", "1");
        EXPECT_EQ(failure({}, 20000, nullptr, program), c.got);
        qunsetenv("KV_DLL_INIT_FAILS");
    }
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
    // With the right to end it: a child left running would hold the test until
    // ctest's own limit.
    HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (child) {
        // Ended along with the tool, if not at once then within a moment.
        EXPECT_EQ(WaitForSingleObject(child, 2000), WAIT_OBJECT_0) << "the tool's child still runs";
        TerminateProcess(child, 1);
        CloseHandle(child);
    }
}

}  // namespace

// The tool runner on Windows with a stand-in tool (stand_in.cpp) that misbehaves on
// request: what it printed comes back unchanged, and each way a tool can fail ends
// the run with its own cause, within the limit where there is one.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <string>

#include "system/process.h"

using namespace kv::system;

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

// What a run may add to the caller's memory, whatever the tool prints: the cap, a
// bounded read-ahead and the copies made of them, far below the GBs that a reader
// without bound reaches in a second of a tool that prints without end.
constexpr SIZE_T GROWTH_BOUND = 256u << 20;

// This process's memory, both ways Windows counts it (Wine keeps the peak of the
// working set, not the peak of the committed bytes).
struct Memory {
    SIZE_T now = 0;
    SIZE_T peak = 0;
    static Memory here() {
        PROCESS_MEMORY_COUNTERS c{};
        c.cb = sizeof c;
        GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
        return {std::max(c.WorkingSetSize, c.PagefileUsage), std::max(c.PeakWorkingSetSize, c.PeakPagefileUsage)};
    }
};

// While it lives, a run that grows this process past GROWTH_BOUND is stopped at its
// next step, with that as its failure: a runner that reads without bound fails here
// in a moment instead of filling the machine until the time limit.
class MemoryGuard {
public:
    MemoryGuard()
        : before_(Memory::here()), saved_(set_wait_hook({[base = before_.now] {
                                                            if (Memory::here().now > base + GROWTH_BOUND)
                                                                throw ToolError("memory grew by more than " + std::to_string(GROWTH_BOUND >> 20) + " MiB");
                                                        },
                                                        10})) {}
    ~MemoryGuard() { set_wait_hook(saved_); }
    MemoryGuard(const MemoryGuard&) = delete;
    MemoryGuard& operator=(const MemoryGuard&) = delete;
    // How far the peak rose past both what the process had in use at the start and its
    // peak till then (a peak is for the process's life: an earlier run's stays).
    SIZE_T growth() const {
        const SIZE_T base = std::max(before_.now, before_.peak);
        const SIZE_T peak = Memory::here().peak;
        return peak > base ? peak - base : 0;
    }

private:
    Memory before_;
    WaitHook saved_;
};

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
        const MemoryGuard guard;
        EXPECT_EQ(failure(c.args, c.limit_ms, &took), c.cause);
        // A limit is kept with room for Wine's own start-up, not ten times over; a run
        // that ends on its own (the flood at the cap) ends well within its limit.
        if (c.limit_ms < 1000) {
            EXPECT_LT(took, c.limit_ms + 1500);
        } else {
            EXPECT_LT(took, c.limit_ms / 4);
        }
        EXPECT_LT(guard.growth(), GROWTH_BOUND) << "peak grew by " << (guard.growth() >> 20) << " MiB";
    }
}

// A tool inherits its standard handles and nothing else of ours: a handle that a
// second tool, started at the same moment on another thread, took from this one
// (its output pipe among them) would keep this one's output open past its end.
TEST(WinProcess, AToolInheritsNoHandleButItsOwn) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const QString value = QString::number(reinterpret_cast<quintptr>(event));
    for (const bool merged : {false, true}) {
        EXPECT_EQ(output(stand_in, {"--has-handle", value}, merged).trimmed().toStdString(), "no") << merged;
    }
    CloseHandle(event);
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

// The tool runner on Windows, through QProcess. A tool starts suspended inside a job
// object of its own and is let run only once it is in there, so that every process
// it starts belongs to the job too: every way out of the call ends the job, and the
// job ends with its last handle, which the system closes when the caller dies.
#include "system/process.h"

#include "system/process_common.h"
#include "system/stop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdint>
#include <memory>

#include <windows.h>

namespace kv::sys {

using namespace detail;

namespace {

// How often a wait looks for a stop: Windows has no descriptor that a stop makes
// readable beside the tool's pipe.
constexpr int STOP_LOOK_MS = 50;

class Job {
public:
    Job() : job_(::CreateJobObjectW(nullptr, nullptr)) {
        if (!job_) return;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    ~Job() {
        if (job_) {
            end();
            ::CloseHandle(job_);
        }
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    bool take(HANDLE process) { return job_ && ::AssignProcessToJobObject(job_, process); }
    void end() {
        if (job_) ::TerminateJobObject(job_, 1);
    }

private:
    HANDLE job_;
};

// Why a tool ended with a status of Windows' own rather than one it chose: the
// loader's refusals before the tool ran at all, and the exceptions that ended it.
// Such statuses mean nothing in decimal. Empty for an exit status of the tool's.
QString windows_status_cause(uint32_t status) {
    switch (status) {
        case 0xC0000135:  // STATUS_DLL_NOT_FOUND
            return QStringLiteral(
                "cannot start: a DLL it needs is missing beside it "
                "(for fastboot.exe: AdbWinApi.dll, AdbWinUsbApi.dll)");
        case 0xC0000142:  // STATUS_DLL_INIT_FAILED
            return QStringLiteral(
                "cannot start: a DLL it needs failed to initialise (status 0xC0000142); "
                "copy the DLLs that came with it beside it again");
        case 0xC000007B:  // STATUS_INVALID_IMAGE_FORMAT
            return QStringLiteral(
                "cannot start: it or a DLL beside it is no 64-bit Windows program or is damaged "
                "(status 0xC000007B)");
    }
    // Bit 31 set: a warning or an error by NTSTATUS's severity bits, as an exception
    // that nobody handled leaves it.
    if (status & 0x80000000u)
        return QStringLiteral("crashed (status 0x%1)")
            .arg(QString::number(status, 16).toUpper().rightJustified(8, QLatin1Char('0')));
    return QString();
}

// The started tool, with its job; every way out of the run ends the job.
class WinTool final : public Tool {
public:
    WinTool() {
        // QProcess's own record of the started process, filled in by CreateProcess and
        // kept until the process has been waited for.
        proc_.setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments* a) {
            a->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
            started_ = a->processInformation;
        });
    }
    ~WinTool() override {
        job_.end();
        proc_.kill();
        proc_.waitForFinished(REAP_MS);
    }
    WinTool(const WinTool&) = delete;
    WinTool& operator=(const WinTool&) = delete;

    void start(const Start& s) {
        proc_.setProgram(s.program);
        proc_.setArguments(s.args);
        proc_.setStandardInputFile(QProcess::nullDevice());
        if (s.merge_stderr)
            proc_.setProcessChannelMode(QProcess::MergedChannels);
        else
            proc_.setStandardErrorFile(QProcess::nullDevice());
        for (int attempt = 1;; ++attempt) {
            proc_.start(QIODevice::ReadOnly);
            if (proc_.waitForStarted(std::max(1, static_cast<int>(s.deadline.remainingTime())))) break;
            if (proc_.error() != QProcess::FailedToStart)
                fail(s.tool, QStringLiteral("did not start within %1 ms, stopped").arg(s.timeout_ms));
            if (!QFileInfo::exists(s.program))
                fail(s.tool,
                     QStringLiteral("cannot start: there is no file %1").arg(QDir::toNativeSeparators(s.program)));
            // A start can fail for a moment (a scanner holding the file, a busy system)
            // and pass the next time; nothing of the tool has run, so it is tried once more.
            if (attempt == 2 || s.deadline.remainingTime() < 200)
                fail(s.tool, QStringLiteral("cannot start %1: %2")
                                 .arg(QDir::toNativeSeparators(s.program), proc_.errorString()));
            ::Sleep(100);
        }
        if (started_) {
            // Outside the job (its creation failed, or a job around us forbids one
            // within) the tool still runs; only its own children could then outlive it.
            job_.take(started_->hProcess);
            ::ResumeThread(started_->hThread);
        }
    }

    bool wait(qint64 ms, QByteArray& text) override {
        if (proc_.state() == QProcess::NotRunning) return true;
        proc_.waitForReadyRead(static_cast<int>(std::clamp<qint64>(ms, 1, STOP_LOOK_MS)));
        text += proc_.readAllStandardOutput();
        return proc_.state() == QProcess::NotRunning;
    }

    void finish(QByteArray& text, const QDeadlineTimer&) override {
        text += proc_.readAllStandardOutput();
        // Whatever the tool left running ends with it, as its process group does on POSIX.
        job_.end();
    }

    Exit exit() const override {
        return {windows_status_cause(static_cast<uint32_t>(proc_.exitCode())),
                proc_.exitStatus() == QProcess::CrashExit, proc_.exitCode()};
    }

private:
    Job job_;  // closed last: whatever is still in it ends with its handle
    QProcess proc_;
    PROCESS_INFORMATION* started_ = nullptr;
};

}  // namespace

namespace detail {

std::unique_ptr<Tool> start_tool(const Start& s) {
    auto tool = std::make_unique<WinTool>();
    tool->start(s);
    return tool;
}

}  // namespace detail

}  // namespace kv::sys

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
#include <functional>
#include <utility>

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

}  // namespace

QString output(const QString& program, const QStringList& args, bool merge_stderr, int timeout_ms) {
    const QString tool = tool_name(program);
    timeout_ms = std::max(timeout_ms, 1);
    const QDeadlineTimer deadline(timeout_ms);
    check_stop();
    // Before anything is started: the hook may end the call as well.
    const bool hooked = hook_ready();
    const int step_ms = std::max(t_hook.step_ms, 1);
    if (hooked) call_hook();
    QDeadlineTimer next_hook(step_ms);
    auto slice = [&] {
        qint64 ms = std::min<qint64>(deadline.remainingTime(), STOP_LOOK_MS);
        if (hooked) ms = std::min(ms, next_hook.remainingTime());
        return static_cast<int>(std::max<qint64>(ms, 1));
    };

    Job job;
    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    proc.setStandardInputFile(QProcess::nullDevice());
    if (merge_stderr)
        proc.setProcessChannelMode(QProcess::MergedChannels);
    else
        proc.setStandardErrorFile(QProcess::nullDevice());
    // QProcess's own record of the started process, filled in by CreateProcess and
    // kept until the process has been waited for.
    PROCESS_INFORMATION* started = nullptr;
    proc.setCreateProcessArgumentsModifier([&started](QProcess::CreateProcessArguments* a) {
        a->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
        started = a->processInformation;
    });

    auto end_all = [&] {
        job.end();
        proc.kill();
        proc.waitForFinished(REAP_MS);
    };

    for (int attempt = 1;; ++attempt) {
        proc.start(QIODevice::ReadOnly);
        if (proc.waitForStarted(std::max(1, static_cast<int>(deadline.remainingTime())))) break;
        if (proc.error() != QProcess::FailedToStart) {
            end_all();
            fail(tool, QStringLiteral("did not start within %1 ms, stopped").arg(timeout_ms));
        }
        if (!QFileInfo::exists(program))
            fail(tool, QStringLiteral("cannot start: there is no file %1").arg(QDir::toNativeSeparators(program)));
        // A start can fail for a moment (a scanner holding the file, a busy system)
        // and pass the next time; nothing of the tool has run, so it is tried once more.
        if (attempt == 2 || deadline.remainingTime() < 200)
            fail(tool,
                 QStringLiteral("cannot start %1: %2").arg(QDir::toNativeSeparators(program), proc.errorString()));
        ::Sleep(100);
    }
    if (started) {
        // Outside the job (its creation failed, or a job around us forbids one
        // within) the tool still runs; only its own children could then outlive it.
        job.take(started->hProcess);
        ::ResumeThread(started->hThread);
    }

    QByteArray text;
    while (proc.state() != QProcess::NotRunning) {
        if (stop_signal()) {
            end_all();
            check_stop();
        }
        if (deadline.hasExpired()) {
            end_all();
            fail(tool, QStringLiteral("no answer within %1 ms, stopped").arg(timeout_ms));
        }
        proc.waitForReadyRead(slice());
        text += proc.readAllStandardOutput();
        if (text.size() > OUTPUT_CAP_BYTES) {
            end_all();
            fail(tool, too_much(OUTPUT_CAP_BYTES));
        }
        // Whatever it throws ends the tool and its job on the way out.
        if (hooked && next_hook.hasExpired()) {
            call_hook();
            next_hook.setRemainingTime(step_ms);
        }
    }
    text += proc.readAllStandardOutput();
    // Whatever the tool left running ends with it, as its process group does on POSIX.
    job.end();
    if (text.size() > OUTPUT_CAP_BYTES) fail(tool, too_much(OUTPUT_CAP_BYTES));
    if (const QString cause = windows_status_cause(static_cast<uint32_t>(proc.exitCode())); !cause.isEmpty())
        fail(tool, cause);
    if (proc.exitStatus() == QProcess::CrashExit) fail(tool, QStringLiteral("crashed"));
    if (proc.exitCode() != 0) failed_exit(tool, proc.exitCode(), text);
    return decode_strictly(tool, text);
}

WaitHook set_wait_hook(WaitHook hook) { return std::exchange(t_hook, std::move(hook)); }

std::optional<QString> find_executable(const QString& name) {
    return find_executable(name, qEnvironmentVariable("PATH"));
}

std::optional<QString> find_executable(const QString& name, const QString& path_variable) {
    if (name.isEmpty()) return std::nullopt;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return name;
    // As on POSIX, relative entries (the current folder among them) never count.
    for (const QString& entry : path_variable.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        if (QDir::isRelativePath(entry)) continue;
        const QFileInfo fi(entry + QLatin1Char('/') + name);
        if (fi.isFile() && fi.isExecutable()) return fi.filePath();
    }
    return std::nullopt;
}

}  // namespace kv::sys

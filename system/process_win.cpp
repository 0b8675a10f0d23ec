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
#include <string>
#include <vector>

#include <windows.h>

namespace kv::system {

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

// The tool's output: a pipe of our own rather than QProcess's. Qt's reader (6.4) reads
// ahead on a pool thread for as long as each read completes at once, without limit and
// without a word to the waiting thread, so a tool that prints without end grew the
// caller by hundreds of MB a second and the cap never saw it. Here one read of at most
// CHUNK is out at a time, none once the output has passed the cap: what the caller holds
// is the cap, one chunk and the pipe's own buffer, whatever the tool writes.
class OutputPipe {
public:
    static constexpr DWORD CHUNK = 65536;

    OutputPipe() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        static LONG serial = 0;
        // Named, since anonymous pipes have no overlapped reads.
        const std::wstring name = L"\\\\.\\pipe\\kv-tool-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(::InterlockedIncrement(&serial)) + L"-" +
                                  std::to_wstring(::GetTickCount64());
        read_ = ::CreateNamedPipeW(name.c_str(),
                                   PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   0, CHUNK, 0, nullptr);
        if (read_ == INVALID_HANDLE_VALUE) return;
        // Inheritable, for the tool alone: the start hands it over by a handle list.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        write_ = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    }
    ~OutputPipe() {
        cancel();
        close_write_end();
        if (read_ != INVALID_HANDLE_VALUE) ::CloseHandle(read_);
        if (event_) ::CloseHandle(event_);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    bool ok() const { return event_ && read_ != INVALID_HANDLE_VALUE && write_ != INVALID_HANDLE_VALUE; }
    HANDLE write_end() const { return write_; }
    // Once the tool has its copy: the pipe ends when the tool's copies close.
    void close_write_end() {
        if (write_ != INVALID_HANDLE_VALUE) ::CloseHandle(write_);
        write_ = INVALID_HANDLE_VALUE;
    }
    bool open() const { return read_ != INVALID_HANDLE_VALUE && !broken_; }
    // Signalled when the read that is out completes; null when none is.
    HANDLE pending() const { return pending_ ? event_ : nullptr; }

    // Puts a read out unless one is, the pipe has ended or text has passed the cap.
    void start_read(const QByteArray& text) {
        if (pending_ || !open()) return;
        const qsizetype room = std::min<qsizetype>(CHUNK, OUTPUT_CAP_BYTES + 1 - text.size());
        if (room <= 0) return;
        over_ = OVERLAPPED{};
        over_.hEvent = event_;
        // Done at once or later, the result comes through the event all the same.
        if (::ReadFile(read_, buf_, static_cast<DWORD>(room), nullptr, &over_) ||
            ::GetLastError() == ERROR_IO_PENDING)
            pending_ = true;
        else
            broken_ = true;
    }

    // Appends what the read that was out brought, if it is done (or, with wait, once it
    // is). False while it is still out.
    bool take(QByteArray& text, bool wait) {
        if (!pending_) return true;
        DWORD got = 0;
        if (!::GetOverlappedResult(read_, &over_, &got, wait ? TRUE : FALSE)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_IO_INCOMPLETE) return false;
            if (err != ERROR_OPERATION_ABORTED && err != ERROR_MORE_DATA) broken_ = true;
        }
        pending_ = false;
        text.append(buf_, static_cast<qsizetype>(got));
        return true;
    }

    // Takes what the pipe holds now, without waiting for more: a leftover that kept it
    // open and goes on writing is not waited for, nor read past the cap.
    void drain(QByteArray& text, const QDeadlineTimer& deadline) {
        cancel(&text);
        while (open() && text.size() <= OUTPUT_CAP_BYTES && !deadline.hasExpired()) {
            DWORD held = 0;
            if (!::PeekNamedPipe(read_, nullptr, 0, nullptr, &held, nullptr)) {
                broken_ = true;
                break;
            }
            if (held == 0) break;
            start_read(text);
            if (!pending_) break;
            // What the pipe holds is there at once; the deadline bounds the odd delay.
            if (::WaitForSingleObject(event_, static_cast<DWORD>(std::max<qint64>(deadline.remainingTime(), 0))) !=
                WAIT_OBJECT_0) {
                cancel(&text);
                break;
            }
            take(text, true);
        }
    }

private:
    // Ends the read that is out and waits for its end, keeping what it had read into text.
    void cancel(QByteArray* text = nullptr) {
        if (!pending_) return;
        ::CancelIoEx(read_, &over_);
        QByteArray dropped;
        take(text ? *text : dropped, true);
    }

    HANDLE event_;
    HANDLE read_ = INVALID_HANDLE_VALUE;
    HANDLE write_ = INVALID_HANDLE_VALUE;
    OVERLAPPED over_{};
    bool pending_ = false;
    bool broken_ = false;
    char buf_[CHUNK];
};

// The handles that a started tool inherits, and no other: one started at the same
// time on another thread gets none of this one's, so neither holds the other's output
// pipe open.
class HandleList {
public:
    HandleList() = default;
    ~HandleList() {
        if (ready_) ::DeleteProcThreadAttributeList(list());
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    // Points the start at a copy of its startup information with the list; leaves it as
    // it is when the system has no lists.
    void apply(QProcess::CreateProcessArguments* a) {
        if (ready_) {
            ::DeleteProcThreadAttributeList(list());
            ready_ = false;
        }
        const STARTUPINFOW si = *a->startupInfo;
        count_ = 0;
        for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
            if (h && h != INVALID_HANDLE_VALUE && std::find(handles_, handles_ + count_, h) == handles_ + count_)
                handles_[count_++] = h;
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return;
        ready_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                         count_ * sizeof(HANDLE), nullptr, nullptr))
            return;
        info_ = STARTUPINFOEXW{};
        info_.StartupInfo = si;
        info_.StartupInfo.cb = sizeof info_;
        info_.lpAttributeList = list();
        a->startupInfo = &info_.StartupInfo;
        a->flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

    std::vector<char> storage_;
    bool ready_ = false;
    HANDLE handles_[3] = {};
    DWORD count_ = 0;
    STARTUPINFOEXW info_{};
};

// The started tool, with its job; every way out of the run ends the job.
class WinTool final : public Tool {
public:
    explicit WinTool(bool merge_stderr) {
        // QProcess's own record of the started process, filled in by CreateProcess and
        // kept until the process has been waited for.
        proc_.setCreateProcessArgumentsModifier([this, merge_stderr](QProcess::CreateProcessArguments* a) {
            a->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
            // QProcess has put the null device on all three; the output goes to our pipe.
            a->startupInfo->hStdOutput = out_.write_end();
            if (merge_stderr) a->startupInfo->hStdError = out_.write_end();
            handles_.apply(a);
            started_ = a->processInformation;
        });
    }
    ~WinTool() override {
        job_.end();
        proc_.kill();
        proc_.waitForFinished(REAP_MS);
        if (process_) ::CloseHandle(process_);
    }
    WinTool(const WinTool&) = delete;
    WinTool& operator=(const WinTool&) = delete;

    void start(const Start& s) {
        if (!out_.ok())
            fail(s.tool, QStringLiteral("cannot start %1: no pipe for its output (error %2)")
                             .arg(QDir::toNativeSeparators(s.program))
                             .arg(::GetLastError()));
        proc_.setProgram(s.program);
        proc_.setArguments(s.args);
        proc_.setStandardInputFile(QProcess::nullDevice());
        proc_.setStandardOutputFile(QProcess::nullDevice());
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
        out_.close_write_end();
        if (started_) {
            // Ours to wait on: QProcess lets go of its own once it has seen the end.
            ::DuplicateHandle(::GetCurrentProcess(), started_->hProcess, ::GetCurrentProcess(), &process_,
                              SYNCHRONIZE, FALSE, 0);
            // Outside the job (its creation failed, or a job around us forbids one
            // within) the tool still runs; only its own children could then outlive it.
            job_.take(started_->hProcess);
            ::ResumeThread(started_->hThread);
        }
    }

    bool wait(qint64 ms, QByteArray& text) override {
        if (proc_.state() == QProcess::NotRunning) return true;
        out_.start_read(text);
        HANDLE handles[2];
        DWORD n = 0;
        if (HANDLE read = out_.pending()) handles[n++] = read;
        if (process_) handles[n++] = process_;
        const auto step = static_cast<DWORD>(std::clamp<qint64>(ms, 1, STOP_LOOK_MS));
        if (n > 0)
            ::WaitForMultipleObjects(n, handles, FALSE, step);
        else
            ::Sleep(step);
        out_.take(text, false);
        if (process_ && ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
        // Seen ended (or, without a handle of ours, looked at in steps): QProcess takes
        // the exit status.
        proc_.waitForFinished(process_ ? REAP_MS : 0);
        return proc_.state() == QProcess::NotRunning;
    }

    void finish(QByteArray& text, const QDeadlineTimer& deadline) override {
        // Whatever the tool left running ends with it, as its process group does on POSIX.
        job_.end();
        out_.drain(text, deadline);
    }

    Exit exit() const override {
        return {windows_status_cause(static_cast<uint32_t>(proc_.exitCode())),
                proc_.exitStatus() == QProcess::CrashExit, proc_.exitCode()};
    }

private:
    Job job_;  // closed last: whatever is still in it ends with its handle
    OutputPipe out_;
    HandleList handles_;
    QProcess proc_;
    PROCESS_INFORMATION* started_ = nullptr;
    HANDLE process_ = nullptr;
};

}  // namespace

namespace detail {

std::unique_ptr<Tool> start_tool(const Start& s) {
    auto tool = std::make_unique<WinTool>(s.merge_stderr);
    tool->start(s);
    return tool;
}

}  // namespace detail

}  // namespace kv::system

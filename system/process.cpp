// The POSIX form; Windows has its own in process_win.cpp.
#include "system/process.h"

#include "system/process_common.h"
#include "system/stop.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <memory>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kv::system {

using namespace detail;

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Our own descriptors above 0..2, so that the child's dup2 onto 0..2 cannot
// overwrite one of them when the program runs with a standard stream closed.
int above_std(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return high;
}

// The child: started with vfork, so it runs on the caller's memory until execve.
// Only system calls on data prepared beforehand, nothing that allocates or locks.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int in, out, err;
    pid_t parent;
};

[[noreturn]] void child(const ChildPlan& plan, volatile int* failed_errno) {
    // Signals are blocked here: a handler of the caller must not run on the shared
    // memory. Each handler is put back to its default before they are let through.
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction sa {};
        if (::sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) {
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            ::sigaction(s, &sa, nullptr);
        }
    }
    // A group of its own: a time-out or a stop ends the tool with every process it
    // started. Killed with the caller even when that dies by SIGKILL, which runs no
    // handler; the check after it catches a caller that died just before.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) {
        *failed_errno = errno ? errno : ESRCH;
        ::_exit(127);
    }
    if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0) {
        *failed_errno = errno;
        ::_exit(127);
    }
    // Whatever a library left open without close-on-exec stays with us.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // A tool starts with every signal let through, whatever the caller blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    *failed_errno = errno;
    ::_exit(127);
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits up to ms for the child to end; true once it has been reaped.
bool reap(pid_t pid, int pidfd, int ms, int* status) {
    const QDeadlineTimer deadline(ms);
    for (;;) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;  // not ours any more: nothing to wait for
        const qint64 left = deadline.remainingTime();
        if (left <= 0) return false;
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, pidfd >= 0 ? 1 : 0, static_cast<int>(std::min<qint64>(left, pidfd >= 0 ? left : 5)));
    }
}

// The null device, opened once for the life of the process: under umockdev every
// open() of the process goes through its preload (a round trip to the testbed's
// thread), which cost more than the rest of a tool's start.
struct NullDevice {
    int fd;
    int error;
};
const NullDevice& null_device() {
    static const NullDevice null = [] {
        const int fd = above_std(::open("/dev/null", O_RDWR | O_CLOEXEC));
        return NullDevice{fd, fd < 0 ? errno : 0};
    }();
    return null;
}

// A tool's descendant that left its group (setsid, setpgid) outlives the group's end.
// As a child subreaper the program gets such a process once its parent has gone,
// as a child of the thread that started the tool; it is told from the program's own
// children by its start (no earlier than the tool's) and by a process group other
// than the program's.
void become_subreaper() {
    static const bool once = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();
    (void)once;
}

// The fields of /proc/PID/stat after the command's name, split at blanks; empty
// when it cannot be read.
std::vector<QByteArray> stat_fields(pid_t pid) {
    const int fd = ::open(QByteArray("/proc/" + QByteArray::number(pid) + "/stat").constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return {};
    const QByteArray text(buf, n);
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return {};
    const QList<QByteArray> f = text.mid(close + 2).split(' ');  // [0] state, [1] ppid, [2] pgrp, [19] starttime
    return std::vector<QByteArray>(f.begin(), f.end());
}

unsigned long long start_time(pid_t pid) {
    const std::vector<QByteArray> f = stat_fields(pid);
    return f.size() > 19 ? f[19].toULongLong() : 0;
}

// Ends, and reaps, whatever a tool started at `since` left behind outside its group.
// A process ended here may leave children of its own, which come to us in turn.
void end_strays(unsigned long long since, const QDeadlineTimer& deadline) {
    const QByteArray list = "/proc/self/task/" + QByteArray::number(::gettid()) + "/children";
    const pid_t own_group = ::getpgrp();
    for (int round = 0; round < 64 && !deadline.hasExpired(); ++round) {
        const int fd = ::open(list.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        QByteArray text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
        ::close(fd);
        std::vector<pid_t> strays;
        for (const QByteArray& word : text.split(' ')) {
            bool ok = false;
            const pid_t pid = word.trimmed().toInt(&ok);
            if (!ok || pid <= 0) continue;
            const std::vector<QByteArray> f = stat_fields(pid);
            if (f.size() <= 19 || f[2].toInt() == own_group || f[19].toULongLong() < since) continue;
            strays.push_back(pid);
        }
        if (strays.empty()) return;
        for (const pid_t pid : strays) {
            ::kill(-pid, SIGKILL);  // its own group, if it leads one
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : strays) {
            int status = 0;
            reap(pid, -1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)), &status);
        }
    }
}

// Reads what the pipe holds straight into text, up to one byte past the cap, where
// the shared wait refuses the output.
enum class Read { Some, Nothing, End };
Read read_some(int fd, QByteArray& text) {
    constexpr qsizetype chunk = 65536;
    const qsizetype at = text.size();
    const qsizetype room = std::min<qsizetype>(chunk, OUTPUT_CAP_BYTES + 1 - at);
    if (room <= 0) return Read::Nothing;
    text.resize(at + room);
    const ssize_t got = ::read(fd, text.data() + at, static_cast<size_t>(room));
    const int err = errno;
    text.resize(at + std::max<ssize_t>(got, 0));
    if (got > 0) return Read::Some;
    if (got < 0 && (err == EINTR || err == EAGAIN)) return Read::Nothing;
    return Read::End;
}

// The started tool. Every way out of the run ends its whole group and reaps it; after
// a normal exit this takes the processes the tool left behind in its group. A pid
// stays unused while its group has members, so the group id cannot have passed to
// anyone else.
class PosixTool final : public Tool {
public:
    explicit PosixTool(const QString& tool) : tool_(tool) {}
    ~PosixTool() override { end_group(); }
    PosixTool(const PosixTool&) = delete;
    PosixTool& operator=(const PosixTool&) = delete;

    // The read end of the tool's stdout (and stderr when merged).
    int take_output(int fd) {
        out_.reset(fd);
        return fd;
    }
    void started(pid_t pid) {
        pid_ = pid;
        pidfd_.reset(open_pidfd(pid));
        since_ = start_time(pid);
    }

    bool wait(qint64 ms, QByteArray& text) override {
        pollfd fds[3];
        nfds_t n = 0;
        const bool reading = out_.get() >= 0;
        if (reading) fds[n++] = {out_.get(), POLLIN, 0};
        const nfds_t pid_slot = n;
        if (pidfd_.get() >= 0) fds[n++] = {pidfd_.get(), POLLIN, 0};
        if (stop_fd() >= 0) fds[n++] = {stop_fd(), POLLIN, 0};
        // Without a pidfd (kernels before 5.3) the exit is looked for in short steps.
        if (pidfd_.get() < 0) ms = std::min<qint64>(ms, 5);
        // Without the stop pipe a signal that another thread took wakes nothing here.
        if (stop_step_ms() > 0) ms = std::min<qint64>(ms, stop_step_ms());
        const int r = ::poll(fds, n, static_cast<int>(ms));
        if (r < 0 && errno != EINTR)
            fail(tool_, QStringLiteral("cannot wait: ") + QString::fromLocal8Bit(std::strerror(errno)));
        if (reading && r > 0 && fds[0].revents && read_some(out_.get(), text) == Read::End) out_.reset();
        if (pidfd_.get() >= 0 && !(r > 0 && (fds[pid_slot].revents & POLLIN))) return false;
        const pid_t w = ::waitpid(pid_, &status_, WNOHANG);
        reaped_ = w == pid_ || (w < 0 && errno == ECHILD);
        return reaped_;
    }

    // What it left behind goes now. Only what the pipe holds is taken: a leftover that
    // held it open and went on writing is not waited for.
    void finish(QByteArray& text, const QDeadlineTimer& deadline) override {
        end_group();
        if (out_.get() < 0) return;
        ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
        while (!deadline.hasExpired() && read_some(out_.get(), text) == Read::Some) {
        }
    }

    Exit exit() const override {
        return {QString(), WIFSIGNALED(status_), WIFEXITED(status_) ? WEXITSTATUS(status_) : 0};
    }

private:
    // Once: after that the group may be empty, and its id free for another.
    void end_group() {
        if (ended_ || pid_ <= 0) return;
        ended_ = true;
        ::kill(-pid_, SIGKILL);
        if (!reaped_) reaped_ = reap(pid_, pidfd_.get(), REAP_MS, &status_);
        if (since_ != 0) end_strays(since_, QDeadlineTimer(REAP_MS));
    }

    const QString tool_;
    Fd out_;
    pid_t pid_ = 0;
    Fd pidfd_;
    unsigned long long since_ = 0;  // the tool's start, in clock ticks after boot
    int status_ = 0;
    bool reaped_ = false;
    bool ended_ = false;
};

}  // namespace

namespace detail {

std::unique_ptr<Tool> start_tool(const Start& s) {
    const QByteArray path = QFile::encodeName(s.program);
    std::vector<QByteArray> words;
    words.reserve(static_cast<size_t>(s.args.size()) + 1);
    words.push_back(path);
    for (const QString& a : s.args) words.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const NullDevice& null = null_device();
    if (null.fd < 0)
        fail(s.tool, QStringLiteral("cannot start: /dev/null: ") + QString::fromLocal8Bit(std::strerror(null.error)));
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        fail(s.tool, QStringLiteral("cannot start: ") + QString::fromLocal8Bit(std::strerror(errno)));
    // Made before the fork: nothing after it can fail before the child is ours to end.
    auto tool = std::make_unique<PosixTool>(s.tool);
    const int out_r = tool->take_output(above_std(p[0]));
    Fd out_w(above_std(p[1]));
    if (out_r < 0 || out_w.get() < 0)
        fail(s.tool, QStringLiteral("cannot start: ") + QString::fromLocal8Bit(std::strerror(errno)));

    const ChildPlan plan{path.constData(), argv.data(), environ, null.fd, out_w.get(),
                         s.merge_stderr ? out_w.get() : null.fd, ::getpid()};
    become_subreaper();
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    volatile int failed_errno = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) child(plan, &failed_errno);
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    out_w.reset();
    if (pid < 0) fail(s.tool, QStringLiteral("cannot start: ") + QString::fromLocal8Bit(std::strerror(fork_errno)));
    tool->started(pid);
    if (failed_errno != 0)
        fail(s.tool, QStringLiteral("cannot start: ") + QString::fromLocal8Bit(std::strerror(failed_errno)));
    return tool;
}

}  // namespace detail

}  // namespace kv::system

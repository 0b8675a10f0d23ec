// Helpers of the desktop tests: a headless Weston of the test's own, and the real
// window program as a child.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <vector>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kv::desktoptest {

// Polls cond every 20 ms until it holds or ms have passed; says whether it held.
inline bool wait_until(const std::function<bool()>& cond, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!cond()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

// A headless Weston (1920 x 1080, no seat) on a socket and runtime folder of its own,
// with Xwayland on request, which Weston starts at the first X client. Weston and
// all it starts are one process group, which the destructor ends; should the test
// die first, the kernel ends Weston, and its clients lose their connection and end.
// Make the applications on it go before it does.
class HeadlessWeston {
public:
    explicit HeadlessWeston(bool xwayland) {
        socket_ = QStringLiteral("kv-weston-%1").arg(::getpid());
        log_path_ = runtime_.filePath(QStringLiteral("weston.log"));
        std::vector<QByteArray> args = {"weston", "--no-config", "--backend=headless-backend.so", "--width=1920",
                                        "--height=1080", "--idle-time=0", "--socket=" + socket_.toLocal8Bit(),
                                        "--log=" + log_path_.toLocal8Bit(),
                                        // proto: the requests of every client, e.g. a window's title.
                                        "--logger-scopes=log,proto"};
        if (xwayland) {
            args.push_back("--xwayland");
            // Weston binds Xwayland's socket in /tmp/.X11-unix without making the folder,
            // which only an X server that ran before makes: on a fresh machine it is missing.
            if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
        }
        std::vector<QByteArray> env;
        for (char** e = environ; *e; ++e) {
            const QByteArray v(*e);
            if (!v.startsWith("XDG_RUNTIME_DIR=") && !v.startsWith("WAYLAND_DISPLAY=") && !v.startsWith("DISPLAY="))
                env.push_back(v);
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtime_.path().toLocal8Bit());
        std::vector<char*> argv, envp;
        for (QByteArray& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (QByteArray& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::execvpe("weston", argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ < 0) {
            error_ = "cannot fork for weston";
            return;
        }
        const QString socket_path = runtime_.filePath(socket_);
        if (!wait_until([&] { return QFile::exists(socket_path) || !running(); })) {
            error_ = "weston made no socket within 10 s; its log:\n" + log().toStdString();
            return;
        }
        if (!running()) {
            error_ = "weston ended at start; its log:\n" + log().toStdString();
            return;
        }
        if (xwayland) {
            const QRegularExpression listening(QStringLiteral("xserver listening on display (:\\d+)"));
            if (!wait_until([&] {
                    const auto m = listening.match(log());
                    if (m.hasMatch()) display_ = m.captured(1);
                    return m.hasMatch() || !running();
                })) {
                error_ = "weston gave no X display within 10 s; its log:\n" + log().toStdString();
                return;
            }
        }
    }

    ~HeadlessWeston() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        wait_until([&] { return !running(); }, 5000);
        ::kill(-pid_, SIGKILL);
        if (running()) ::waitpid(pid_, nullptr, 0);
        // Xwayland and Weston's own clients are not our children: see them gone.
        wait_until([&] { return ::kill(-pid_, 0) != 0; }, 5000);
    }

    HeadlessWeston(const HeadlessWeston&) = delete;
    HeadlessWeston& operator=(const HeadlessWeston&) = delete;

    // Empty when Weston is up (with its X display when asked for).
    const std::string& error() const { return error_; }
    QString runtime_dir() const { return runtime_.path(); }
    QString socket() const { return socket_; }
    QString display() const { return display_; }
    QString log() const {
        QFile f(log_path_);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The environment of a client of this compositor: the runtime folder, the socket,
    // and DISPLAY only with Xwayland.
    void apply_to(QProcessEnvironment& env) const {
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket_);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!display_.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display_);
    }

private:
    bool running() {
        if (reaped_) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

    QTemporaryDir runtime_;  // made 0700, as a runtime folder must be
    QString socket_, log_path_, display_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string error_;
};

// The real window program, as built.
inline QString window_program() { return QStringLiteral(KV_WINDOW_PROGRAM); }

// The environment of a test with no display at all.
inline QProcessEnvironment no_display_environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
    return env;
}

// Ends a child that is still running; bounded.
inline void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// The window's standard error without the line that stop()'s SIGTERM makes it write.
inline QString without_stop_line(QString err) {
    return err.remove(QStringLiteral("kv-usb-boot-helper: stopped by SIGTERM\n"));
}

// The Qt platform plugin a running process has loaded, from its memory map.
inline QString loaded_platform(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly)) return {};
    const QRegularExpression plugin(QStringLiteral("/platforms/libq([a-z-]+)\\.so"));
    const auto m = plugin.match(QString::fromLatin1(maps.readAll()));
    return m.hasMatch() ? m.captured(1) : QString();
}

}  // namespace kv::desktoptest

// Helpers of the window tests: the application object, the window built as the
// program builds it, tool scripts on PATH, and standard error caught in a file.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "ui/window.h"

namespace kv::uitest {

// One application for the whole test binary; the platform comes from
// QT_QPA_PLATFORM=offscreen set by the test's environment. A test that made its own
// (on another platform) keeps it.
inline QApplication& app() {
    if (auto* own = qobject_cast<QApplication*>(QCoreApplication::instance())) return *own;
#ifdef Q_OS_WIN
    // Wine hands a program no QT_* variable: the platform comes as an argument.
    static int argc = 3;
    static char name[] = "kv-ui-test", option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {name, option, platform, nullptr};
#else
    static int argc = 1;
    static char name[] = "kv-ui-test";
    static char* argv[] = {name, nullptr};
#endif
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

inline QString icon_path() { return QStringLiteral(KV_TEST_SOURCE_DIR "/../packaging/kelmo.png"); }

// The window as start-up builds it, without the first check and the event loop.
inline std::unique_ptr<kv::ui::Window> make_window() {
    app();
    auto w = std::make_unique<kv::ui::Window>(icon_path());
    w->title(QStringLiteral("KV USB Boot Helper V1.0.0"));
    w->align_center(810, 640);
    w->create_widget();
    w->grid_widget();
    return w;
}

inline void write_file(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    if (executable) {
        ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
}

inline QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A folder first on PATH holding `fastboot` and `lsusb` scripts. Each prints the
// content of a file beside it (empty or absent: prints nothing), so a test changes
// what the board looks like by rewriting that file. fastboot appends its arguments
// as one line to .fastboot.args and then answers as any device would, "-s SERIAL"
// set aside; for a command word listed in .fastboot.fail it
// exits 1, and for one with a reply file (reply()) it prints that; lsusb counts its
// runs in .lsusb.calls.
class ToolScripts {
public:
    ToolScripts() {
        saved_path_ = qgetenv("PATH");
        dir_ = tmp_.path();
        write_file(dir_ + "/fastboot",
                   "#!/bin/sh\n"
                   "d=${0%/*}\n"
                   "printf '%s\\n' \"$*\" >> \"$d/.fastboot.args\"\n"
                   "if [ \"$1\" = -s ]; then shift 2; fi\n"
                   "if [ \"$1\" = devices ]; then cat \"$d/.fastboot.devices\" 2>/dev/null; exit 0; fi\n"
                   "if [ -f \"$d/.fastboot.fail\" ] && grep -qxF \"$*\" \"$d/.fastboot.fail\"; then\n"
                   "  echo 'FAILED (remote: refused)' >&2; exit 1\n"
                   "fi\n"
                   "key=$(printf '%s' \"$*\" | tr ' ' '_')\n"
                   "cat \"$d/.fastboot.reply.$key\" 2>/dev/null\n"
                   "exit 0\n",
                   true);
        write_file(dir_ + "/lsusb",
                   "#!/bin/sh\n"
                   "echo lsusb >> \"${0%/*}/.lsusb.calls\"\n"
                   "cat \"${0%/*}/.lsusb.out\" 2>/dev/null\n"
                   "exit 0\n",
                   true);
        qputenv("PATH", (dir_ + ":" + QString::fromLocal8Bit(saved_path_)).toLocal8Bit());
    }
    ~ToolScripts() { qputenv("PATH", saved_path_); }

    // What `fastboot devices` lists (its standard output).
    void devices(const QByteArray& listing) { write_file(dir_ + "/.fastboot.devices", listing); }
    // What `lsusb` lists.
    void lsusb(const QByteArray& listing) { write_file(dir_ + "/.lsusb.out", listing); }
    // The report of one fastboot command (words as given), printed on its stdout.
    void reply(const QString& cmd, const QByteArray& text) {
        write_file(dir_ + "/.fastboot.reply." + QString(cmd).replace(' ', '_'), text);
    }
    // Commands that end with exit status 1.
    void fail(const QByteArray& commands_one_per_line) { write_file(dir_ + "/.fastboot.fail", commands_one_per_line); }
    // Every fastboot call so far, one line of arguments each.
    QByteArray fastboot_calls() const { return read_file(dir_ + "/.fastboot.args"); }
    // How often lsusb has run.
    int lsusb_calls() const { return read_file(dir_ + "/.lsusb.calls").count('\n'); }
    void forget_calls() {
        QFile::remove(dir_ + "/.fastboot.args");
        QFile::remove(dir_ + "/.lsusb.calls");
    }
    QString dir() const { return dir_; }

    // As `fastboot devices -l` lists the board at port 1-4 (the state check's plain
    // `devices` gets the same text).
    static QByteArray board_listing() { return "AMLG12A-KELMO-VESK\tfastboot usb:1-4\n"; }
    static QByteArray usbdisk_listing() {
        return "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
               "Bus 001 Device 007: ID 1b8e:2200 Amlogic, Inc. \n";
    }

private:
    QTemporaryDir tmp_;
    QString dir_;
    QByteArray saved_path_;
};

// Catches what is written to standard error (the file descriptor, so that it also
// holds what a child or C stdio wrote) until text() is called or the object dies.
class StderrCapture {
public:
    StderrCapture() {
        path_ = tmp_.filePath(QStringLiteral("stderr"));
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }

    QString text() {
        restore();
        return QString::fromUtf8(read_file(path_));
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    QTemporaryDir tmp_;
    QString path_;
    int saved_ = -1;
};

}  // namespace kv::uitest

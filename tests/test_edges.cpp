// What a user's machine brings, through the real programs as child processes: a PATH
// that names the current folder, tools that print without end or hang, signals and
// SIGKILL, image files that are no images. The board is the virtual one (the children
// inherit its emulated bus); the tools are the real ones where they serve, scripts
// where a tool must misbehave.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "upload/image.h"
#include "tests/support/tool_util.h"
#include "tests/support/virtual_board.h"

extern char** environ;
// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kv::Bytes;
using namespace kv::vboard;
using kv::tooltest::read_file;
using kv::tooltest::running;

struct Result {
    int code = -1;  // -1: killed by a signal
    QString out;
    QString err;
};

std::string show(const Result& r) {
    return "exit " + std::to_string(r.code) + "\n--- stdout:\n" + r.out.toStdString() + "--- stderr:\n" +
           r.err.toStdString();
}

// The script has become the real fastboot, waiting for a device.
bool is_real_fastboot(pid_t pid) {
    return read_file(QStringLiteral("/proc/%1/cmdline").arg(pid)).startsWith("/usr/bin/fastboot");
}

// Polls until what() holds, for at most ms; a wait, not a judgement of time.
bool eventually(const std::function<bool()>& what, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!what()) {
        if (clock.elapsed() > ms) return false;
        ::usleep(10000);
    }
    return true;
}

// A pseudo-terminal for a child's standard error; text() gathers what it showed.
class Terminal {
public:
    Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal() { close(master_); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    QString slave() const { return QString::fromLocal8Bit(ptsname(master_)); }
    const std::string& text() {
        char buf[4096];
        for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) text_.append(buf, size_t(n));
        return text_;
    }

private:
    int master_;
    std::string text_;
};

class Edges : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bin_.isValid());
        ASSERT_TRUE(work_.isValid());
        board_.emplace();
    }
    void TearDown() override { board_.reset(); }

    VirtualBoard& board() { return *board_; }

    void script(const QString& dir, const QString& name, const QString& body) {
        QFile f(dir + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // A fastboot that lists the board for "devices" and runs `rest` for any other command.
    void fastboot_listing_the_board(const QString& rest) {
        script(bin_.path(), "fastboot",
               "case \"$1\" in devices) printf 'AMLG12A-KELMO-VESK\\tfastboot\\n';; *) " + rest + ";; esac");
    }
    QString pid_file() const { return work_.filePath("tool.pid"); }
    // The pid the tool wrote, once it has.
    pid_t tool_pid() {
        pid_t pid = 0;
        eventually([&] { return (pid = read_file(pid_file()).trimmed().toInt()) > 0 && running(pid); });
        return pid;
    }

    void start(QProcess& p, const QString& program, const QStringList& args, const QString& path,
               const std::map<QString, QString>& env = {}) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("PATH", path);
        e.insert("QT_QPA_PLATFORM", "offscreen");
        for (const auto& [k, v] : env) e.insert(k, v);
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(work_.path());
        p.setStandardInputFile(QProcess::nullDevice());
        p.start(program, args);
        ASSERT_TRUE(p.waitForStarted(20000));
    }
    Result finish(QProcess& p) {
        Result r;
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << p.program().toStdString() << " did not end within 60 s";
        }
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    Result kvboot(const QStringList& args, const std::map<QString, QString>& env = {}) {
        QProcess p;
        start(p, KVBOOT_PATH, args, bin_.path(), env);
        return finish(p);
    }

    QTemporaryDir bin_;
    QTemporaryDir work_;
    std::optional<VirtualBoard> board_;
};

// ---- PATH

// A fastboot and an lsusb planted in the current folder and under it must never run,
// whatever empty or relative entry PATH holds; an absolute entry still counts.
TEST_F(Edges, ToolsPlantedInTheCurrentFolderNeverRun) {
    board().add(bystander());  // a device fastboot could list: the window's check starts the tool
    const QString marker = work_.filePath("planted-ran");
    ASSERT_TRUE(QDir(work_.path()).mkdir("bin"));
    for (const QString& dir : {work_.path(), work_.filePath("bin")})
        for (const char* name : {"fastboot", "lsusb"})
            script(dir, name, "echo \"$0 $*\" >> '" + marker + "'\nprintf 'AMLG12A-KELMO-VESK\\tfastboot\\n'");
    // A witness fastboot behind the entry: once it has run twice, the window has
    // searched PATH for fastboot twice, through the entry.
    const QString witness_dir = bin_.path(), witness = work_.filePath("witness-ran");
    script(witness_dir, "fastboot", "echo ran >> '" + witness + "'");

    for (const char* e : {"", ":", "/usr/bin:", ":/usr/bin", ".", "bin"}) {
        const QString entry = QString::fromLatin1(e);
        SCOPED_TRACE(("PATH=\"" + entry + "\"").toStdString());
        QFile::remove(marker);
        const Result r = kvboot({"status"}, {{"PATH", entry}});
        EXPECT_EQ(r.code, 0) << show(r);
        EXPECT_EQ(r.out, "Not detected\n") << show(r);
        EXPECT_FALSE(QFile::exists(marker)) << read_file(marker).toStdString();
        const Result erase = kvboot({"erase"}, {{"PATH", entry}});
        EXPECT_EQ(erase.code, 1) << show(erase);
        EXPECT_FALSE(QFile::exists(marker)) << read_file(marker).toStdString();

        // The window checks on its own, every 100 ms. (Where the entry holds /usr/bin,
        // the real fastboot stands before the witness.)
        if (entry.contains("/usr/bin")) continue;
        QFile::remove(witness);
        QProcess w;
        start(w, KV_WINDOW_PATH, {}, entry + ":" + witness_dir);
        EXPECT_TRUE(eventually([&] { return read_file(witness).count('\n') >= 2; }));
        ::kill(static_cast<pid_t>(w.processId()), SIGTERM);
        const Result wr = finish(w);
        EXPECT_EQ(wr.code, 128 + SIGTERM) << show(wr);
        EXPECT_FALSE(QFile::exists(marker)) << read_file(marker).toStdString();
    }
}

// ---- tools that misbehave

TEST_F(Edges, AToolThatPrintsWithoutEndIsCutOff) {
    fastboot_listing_the_board("exec /bin/cat /dev/zero");
    const Result r = kvboot({"erase"});
    EXPECT_EQ(r.code, 1) << show(r);
    const QStringList err = r.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(err.size(), 8) << show(r);
    EXPECT_EQ(err[0], "kvboot: fastboot flashing unlock failed: fastboot: printed more than 4194304 bytes, stopped");
    EXPECT_EQ(err[7], "kvboot: 7 of 7 erase commands failed");

    // During the check: the board is just not found there.
    script(bin_.path(), "fastboot", "exec /bin/cat /dev/zero");
    const Result s = kvboot({"status"});
    EXPECT_EQ(s.code, 0) << show(s);
    EXPECT_EQ(s.out, "Not detected\n");
}

// ---- wait

// `wait` looks again as soon as a device arrives, not at its next one-second look.
// Each look runs the listing, which notes its start; the second holds until the
// board is plugged in, so that kvboot is already watching for arrivals, and notes its
// end: from there to the next look's start is kvboot's own time, not the test's.
TEST_F(Edges, KvbootWaitLooksAgainWhenADeviceArrives) {
    const QString looks = work_.filePath("looks"), go = work_.filePath("go");
    script(bin_.path(), "fastboot",
           "echo \"start $(/bin/date +%s%N)\" >> '" + looks + "'\n"
           "if [ \"$(/bin/grep -c start '" + looks + "')\" = 2 ]; then\n"
           "  i=0; while [ ! -e '" + go + "' ] && [ $i -lt 2000 ]; do /bin/sleep 0.01; i=$((i+1)); done\n"
           "  echo \"end $(/bin/date +%s%N)\" >> '" + looks + "'\n"
           "fi");
    QProcess p;
    start(p, KVBOOT_PATH, {"wait", "maskrom", "--timeout", "60"}, bin_.path());
    ASSERT_TRUE(eventually([&] { return read_file(looks).count("start") >= 2; }));
    board().add();
    {
        QFile f(go);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const Result r = finish(p);
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.out, "Maskrom mode\n") << show(r);
    const QStringList lines = QString::fromUtf8(read_file(looks)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << read_file(looks).toStdString();
    ASSERT_TRUE(lines[2].startsWith("end ") && lines[3].startsWith("start ")) << read_file(looks).toStdString();
    const qint64 gap_ms = (lines[3].mid(6).toLongLong() - lines[2].mid(4).toLongLong()) / 1000000;
    EXPECT_LT(gap_ms, 1000) << "the next look came " << gap_ms << " ms after the arrival, on the one-second tick";
}

// ---- signals and SIGKILL

// kvboot erase with the real fastboot, which waits for ever with no device: each stop
// signal ends it with its tool, one line and 128 + N.
TEST_F(Edges, KvbootStopsOnASignalWithItsTool) {
    fastboot_listing_the_board("echo $$ > '" + pid_file() + "'; exec /usr/bin/fastboot \"$@\"");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        QFile::remove(pid_file());
        QProcess p;
        start(p, KVBOOT_PATH, {"erase"}, bin_.path());
        const pid_t tool = tool_pid();
        ASSERT_GT(tool, 0);
        ASSERT_TRUE(eventually([&] { return is_real_fastboot(tool); }));
        ::kill(static_cast<pid_t>(p.processId()), sig);
        const Result r = finish(p);
        EXPECT_EQ(r.code, 128 + sig) << show(r);
        const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        EXPECT_EQ(r.err, QStringLiteral("kvboot: stopped by %1\n").arg(name)) << show(r);
        EXPECT_FALSE(running(tool)) << "fastboot outlived kvboot";
    }
    // Between its checks, `wait` ends on a signal as well.
    script(bin_.path(), "fastboot", "echo $$ >> '" + pid_file() + "'");
    QFile::remove(pid_file());
    QProcess p;
    start(p, KVBOOT_PATH, {"wait", "fastboot", "--timeout", "600"}, bin_.path());
    ASSERT_TRUE(eventually([&] { return read_file(pid_file()).count('\n') >= 2; }));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    const Result r = finish(p);
    EXPECT_EQ(r.code, 128 + SIGTERM) << show(r);
    EXPECT_EQ(r.err, "kvboot: stopped by SIGTERM\n") << show(r);

    // While status or wait waits on the listing: the one line, and neither a mode nor
    // a failed listing.
    script(bin_.path(), "fastboot", "echo $$ > '" + pid_file() + "'; exec /bin/sleep 120");
    for (const QStringList& args : {QStringList{"status"}, QStringList{"wait", "fastboot", "--timeout", "600"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QFile::remove(pid_file());
        QProcess q;
        start(q, KVBOOT_PATH, args, bin_.path());
        const pid_t tool = tool_pid();
        ASSERT_GT(tool, 0);
        ::kill(static_cast<pid_t>(q.processId()), SIGTERM);
        const Result s = finish(q);
        EXPECT_EQ(s.code, 128 + SIGTERM) << show(s);
        EXPECT_EQ(s.out, "") << show(s);
        EXPECT_EQ(s.err, "kvboot: stopped by SIGTERM\n") << show(s);
        EXPECT_FALSE(running(tool)) << "fastboot outlived kvboot";
    }
}

TEST_F(Edges, NoToolOutlivesAProgramKilledWithSigkill) {
    board().add(bystander());  // a device fastboot could list: the window's check starts the tool
    struct Case {
        const char* what;
        QString program;
        QStringList args;
    } cases[] = {
        {"kvboot erase, the real fastboot waiting for a device", KVBOOT_PATH, {"erase"}},
        {"the window, a fastboot that hangs in its check", KV_WINDOW_PATH, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.args.isEmpty())
            script(bin_.path(), "fastboot", "echo $$ > '" + pid_file() + "'; exec /bin/sleep 120");
        else
            fastboot_listing_the_board("echo $$ > '" + pid_file() + "'; exec /usr/bin/fastboot \"$@\"");
        QFile::remove(pid_file());
        QProcess p;
        start(p, c.program, c.args, bin_.path());
        const pid_t tool = tool_pid();
        ASSERT_GT(tool, 0);
        if (!c.args.isEmpty()) {
            ASSERT_TRUE(eventually([&] { return is_real_fastboot(tool); }));
        }
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        finish(p);
        EXPECT_TRUE(eventually([&] { return !running(tool); }, 5000)) << "the tool outlived its program";
    }
}

// A tool that starts a daemon of its own (setsid: out of its group and session) and
// ends: the daemon is ended with the tool's run, by kvboot and by the window alike.
TEST_F(Edges, NoDaemonOfAToolOutlivesItsRun) {
    board().add(bystander());  // a device fastboot could list: the window's check starts the tool
    script(bin_.path(), "fastboot",
           "[ -s '" + pid_file() + "' ] || /usr/bin/setsid /bin/sh -c 'echo $$ > \"" + pid_file() +
               "\"; exec /bin/sleep 120' &\n"
               "while [ ! -s '" + pid_file() + "' ]; do /bin/sleep 0.01; done\n");
    struct Case {
        const char* what;
        QString program;
        QStringList args;
    } cases[] = {
        {"kvboot status", KVBOOT_PATH, {"status"}},
        {"the window's check", KV_WINDOW_PATH, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(pid_file());
        QProcess p;
        start(p, c.program, c.args, bin_.path());
        // Its pid alone, not that it runs: the run may end it before a look could see it.
        pid_t daemon = 0;
        ASSERT_TRUE(eventually([&] { return (daemon = read_file(pid_file()).trimmed().toInt()) > 0; }));
        // Gone once the tool's run has ended, while the window is still open.
        EXPECT_TRUE(eventually([&] { return !running(daemon); }, 10000)) << "the daemon outlived the tool's run";
        if (c.program == KV_WINDOW_PATH) {
            EXPECT_EQ(p.state(), QProcess::Running);
            ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        }
        const Result r = finish(p);
        EXPECT_EQ(r.code, c.program == KV_WINDOW_PATH ? 128 + SIGTERM : 0) << show(r);
        ::kill(daemon, SIGKILL);  // should it have stayed
    }
}

// A second stop signal, of any kind, ends kvboot at once by its default action: the
// first is noted, but kvboot waits for a control request that the board never
// answers (the layer's limit is 3 s), so only the second can end it in time.
TEST_F(Edges, ASecondStopSignalEndsKvbootAtOnce) {
    board().add();
    const std::pair<int, int> pairs[] = {{SIGTERM, SIGINT}, {SIGINT, SIGINT}, {SIGHUP, SIGTERM}, {SIGINT, SIGHUP}};
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
        auto asked = std::make_shared<std::atomic<bool>>(false);
        board().inject(no_answer([asked](const Transfer& t) {
            if (!t.control || t.bRequest != 0x20) return false;
            *asked = true;
            return true;
        }));
        QProcess p;
        start(p, KVBOOT_PATH, {"identify"}, bin_.path());
        const pid_t pid = static_cast<pid_t>(p.processId());
        ASSERT_TRUE(eventually([&] { return asked->load(); }));
        ::kill(pid, first);
        ::usleep(200000);
        ASSERT_TRUE(running(pid)) << "the first signal alone ended kvboot: nothing is left to show";
        QElapsedTimer clock;
        clock.start();
        ::kill(pid, second);
        const bool ended = p.waitForFinished(20000);
        const qint64 took = clock.elapsed();
        ASSERT_TRUE(ended);
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(p.exitCode(), second);  // the signal that killed it
        EXPECT_LT(took, 1000) << "ended only with the request, not by the signal";
        EXPECT_EQ(p.readAllStandardError().toStdString(), "");
    }
}

// A stop signal that comes during a request the board then answers: the command
// ends as it would, and kvboot still exits as stopped.
TEST_F(Edges, KvbootStoppedDuringARequestThatIsAnsweredExitsAsStopped) {
    board().add();
    std::atomic<pid_t> pid{0};
    board().inject(hold_back(
        [&pid](const Transfer& t) {
            if (!t.control || t.bRequest != 0x20) return false;
            // kvboot can reach its request before the test has noted its pid.
            for (int i = 0; i < 2000 && pid == 0; ++i) ::usleep(10000);
            if (pid != 0) ::kill(pid, SIGTERM);
            return true;
        },
        200));
    QProcess p;
    start(p, KVBOOT_PATH, {"identify"}, bin_.path());
    pid = static_cast<pid_t>(p.processId());
    const Result r = finish(p);
    EXPECT_EQ(r.code, 128 + SIGTERM) << show(r);
    EXPECT_NE(r.out, "") << "the identity was not printed: " << show(r);
    EXPECT_EQ(r.err, "kvboot: stopped by SIGTERM\n") << show(r);
}

// kvboot under kv-vboard-host at a terminal. Ctrl+C reaches every process of the
// terminal's foreground group, kvboot with the host: the host must not pass it on as
// well, or kvboot, stopped twice, would end at once without its line. A SIGINT sent to
// the host alone is passed on.
TEST_F(Edges, CtrlCAtATerminalStopsKvbootUnderTheHostOnce) {
    const std::string out = QFile::encodeName(work_.path()).toStdString();
    const std::vector<std::string> args = {
        UMOCKDEV_WRAPPER_PATH,  KV_VBOARD_HOST_PATH, "--out", out, "--timeout", "60", "--", KVBOOT_PATH, "run",
        out + "/demo-image.bin"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "UMOCKDEV_DIR=", 13) != 0) env.emplace_back(*e);  // the host makes a bus of its own
    env.emplace_back("KVBOOT_BL2_PAUSE_MS=60000");
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    for (const bool at_terminal : {true, false}) {
        SCOPED_TRACE(at_terminal ? "Ctrl+C at the terminal" : "SIGINT to the host alone");
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        std::string shown;
        int status = -1;
        // Gathers what the terminal shows until `until` holds or the host has ended.
        auto read_until = [&](const std::function<bool()>& until, int ms) {
            QElapsedTimer clock;
            clock.start();
            while (!until() && clock.elapsed() < ms) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    char buf[4096];
                    const ssize_t n = ::read(master, buf, sizeof buf);
                    if (n > 0) shown.append(buf, size_t(n));
                }
                if (status < 0 && ::waitpid(pid, &status, WNOHANG) != pid) status = -1;
                if (status >= 0) return;
            }
        };
        read_until([&] { return shown.find("bytes served") != std::string::npos; }, 30000);
        ASSERT_NE(shown.find("bytes served"), std::string::npos) << shown;
        if (at_terminal)
            ASSERT_EQ(::write(master, "\x03", 1), 1);  // the terminal's interrupt key
        else
            ::kill(pid, SIGINT);
        read_until([] { return false; }, 30000);
        if (status < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the host did not end";
        }
        ::close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << shown;
        EXPECT_NE(shown.find("kvboot: stopped by SIGINT"), std::string::npos) << shown;
        EXPECT_NE(shown.find("kvboot exited with status 130"), std::string::npos) << shown;
    }
}

// The window ends on each stop signal while its check waits for a hung tool.
TEST_F(Edges, WindowStopsOnASignalWithItsTool) {
    board().add(bystander());  // a device fastboot could list: the window's check starts the tool
    script(bin_.path(), "fastboot", "echo $$ > '" + pid_file() + "'; exec /bin/sleep 120");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        QFile::remove(pid_file());
        QProcess w;
        start(w, KV_WINDOW_PATH, {}, bin_.path());
        const pid_t tool = tool_pid();
        ASSERT_GT(tool, 0);
        ::kill(static_cast<pid_t>(w.processId()), sig);
        const Result r = finish(w);
        EXPECT_EQ(r.code, 128 + sig) << show(r);
        const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        EXPECT_TRUE(r.err.endsWith(QStringLiteral("kv-usb-boot-helper: stopped by %1\n").arg(name))) << show(r);
        EXPECT_EQ(r.err.count("kv-usb-boot-helper:"), 1) << show(r);
        EXPECT_FALSE(running(tool)) << "the tool outlived the window";
    }
}

// A Run stopped while BL2 starts: the progress line is cleared, the interface is
// released, one line names the signal.
TEST_F(Edges, KvbootRunStoppedReleasesTheBoardAndClearsItsLine) {
    board().add();
    const Bytes image(128 * 1024, 0x5A);
    board().set_bl2(image, {{65536, 65536}});
    QFile f(work_.filePath("image.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
    f.close();

    Terminal tty;
    QProcess p;
    p.setStandardErrorFile(tty.slave());
    start(p, KVBOOT_PATH, {"run", "image.bin"}, bin_.path(), {{"KVBOOT_BL2_PAUSE_MS", "60000"}});
    ASSERT_TRUE(eventually([&] { return tty.text().find("0 of 131072 bytes served") != std::string::npos; }))
        << tty.text();
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    const Result r = finish(p);
    const std::string terminal = tty.text();
    EXPECT_EQ(r.code, 128 + SIGINT) << show(r);
    const std::string tail = "\r\033[Kkvboot: stopped by SIGINT\r\n";
    ASSERT_GE(terminal.size(), tail.size()) << terminal;
    EXPECT_EQ(terminal.substr(terminal.size() - tail.size()), tail) << terminal;
    const std::vector<WireEntry> wire = board().wire();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back().kind, WireEntry::Kind::Release);
    EXPECT_FALSE(board().booted());
}

// A stop signal ends a large transfer between two blocks, and a BL2 request between
// two pieces: nothing more reaches the wire, the status and the one line are those of
// any stop, and a dump leaves FILE as it was.
TEST_F(Edges, KvbootStopEndsALargeTransferBetweenBlocks) {
    const size_t size = 8u << 20;  // 2048 blocks of 4096 bytes
    const Bytes data = pattern_bytes(size, 12);
    const QByteArray old = "what the file held before\n";
    auto put = [&](const QString& name, const QByteArray& bytes) {
        QFile f(work_.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    put("data.bin", QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())));
    Bytes image = pattern_bytes(65536 + (4u << 20), 13);
    put("image.bin", QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())));
    struct Case {
        const char* what;
        QStringList args;
        bool in;      // the direction whose bulk transfers are counted
        unsigned at;  // the signal goes when the at-th of them is submitted
    } cases[] = {
        {"dump", {"dump", "0x10000000", QString::number(size), "out.bin", "-b", "4096"}, true, 20},
        {"load", {"load", "0x10000000", "data.bin", "-b", "4096"}, false, 20},
        // 16 blocks of the first part, the OKAY reply, then a 4 MiB request in 256 pieces.
        {"run", {"run", "image.bin"}, false, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board_.reset();
        board_.emplace();
        board().add();
        board().set_bl2(image, {{4u << 20, 65536}});
        put("out.bin", old);
        std::atomic<pid_t> pid{0};
        std::atomic<unsigned> seen{0};
        board().tap([&, in = c.in, at = c.at](const UrbEvent& e) {
            if (e.type != UrbEvent::Type::Submit || e.xfer != 3 || e.in() != in) return;
            if (++seen == at) ::kill(pid.load(), SIGINT);
        });
        QProcess p;
        start(p, KVBOOT_PATH, c.args, bin_.path(), {{"KVBOOT_BL2_PAUSE_MS", "0"}});
        pid = static_cast<pid_t>(p.processId());
        const Result r = finish(p);
        board().tap({});  // it holds this round's counters
        EXPECT_EQ(r.code, 128 + SIGINT) << show(r);
        EXPECT_EQ(r.err, "kvboot: stopped by SIGINT\n") << show(r);
        unsigned sent = 0;
        for (const WireEntry& e : board().wire())
            if (e.kind == WireEntry::Kind::Bulk && e.in() == c.in) ++sent;
        // The block under way when the signal came may still go; none after it.
        EXPECT_GE(sent, c.at);
        EXPECT_LE(sent, c.at + 1) << "bulk transfers after the stop";
        EXPECT_EQ(board().wire().back().kind, WireEntry::Kind::Release);
        EXPECT_EQ(read_file(work_.filePath("out.bin")), old);
        EXPECT_EQ(QDir(work_.path()).entryList(QDir::Files | QDir::Hidden).filter("out.bin"), QStringList{"out.bin"});
    }
}

// ---- image files

TEST_F(Edges, ImageFilesThatAreNoImagesAreRefusedBeforeTheBoard) {
    board().add();
    const QString fifo = work_.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    {
        QFile e(work_.filePath("empty.bin"));
        ASSERT_TRUE(e.open(QIODevice::WriteOnly));
    }
    const QString huge = work_.filePath("huge.bin");
    {
        QFile h(huge);
        ASSERT_TRUE(h.open(QIODevice::WriteOnly));
        ASSERT_TRUE(h.resize(qint64{5} << 30));  // sparse: 5 GiB that take no room
    }
    const QString limit = QString::number(kv::upload::MAX_IMAGE_BYTES);
    struct Case {
        QStringList args;
        QString cause;
    } cases[] = {
        {{"run", fifo}, "Cannot read " + fifo + ": not a regular file"},
        {{"run", "/dev/zero"}, "Cannot read /dev/zero: not a regular file"},
        {{"run", work_.path()}, "Cannot read " + work_.path() + ": not a regular file"},
        {{"run", "empty.bin"}, "Cannot read empty.bin: the image is empty"},
        {{"run", huge}, "Cannot read " + huge + ": 5368709120 bytes, larger than the limit of " + limit + " bytes"},
        {{"load", "0x1000", fifo}, "Cannot read " + fifo + ": not a regular file"},
        // Its limit is the address space's, and said so.
        {{"load", "0xffff0000", huge},
         "Cannot load " + huge + " at 0xffff0000: it has 5368709120 bytes, and the 32-bit address space above "
         "0xffff0000 holds 65536"},
        {{"password", "/dev/zero"}, "Cannot read /dev/zero: not a regular file"},
        {{"amlc-data", fifo, "16", "0", "0"}, "Cannot read " + fifo + ": not a regular file"},
        {{"amlc-data", "empty.bin", "16", "0", "0"}, "Cannot read empty.bin: the image is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = kvboot(c.args, {{"KVBOOT_BL2_PAUSE_MS", "0"}});
        EXPECT_EQ(r.code, 1) << show(r);
        EXPECT_EQ(r.out, "") << show(r);
        EXPECT_EQ(r.err, "kvboot: " + c.cause + "\n") << show(r);
        EXPECT_TRUE(board().wire().empty()) << "the board was sent something";
    }
}

// load's limit is the address space above ADDR, not the image's: the file goes out
// a block at a time as it is read. One that changes meanwhile fails, naming it, and
// nothing of it follows.
TEST_F(Edges, KvbootLoadTakesWhatTheAddressSpaceAboveItHolds) {
    board().add();
    const uint32_t address = 0xfbff0000;
    const qint64 limit = (qint64{1} << 32) - address;  // 64 MiB + 64 KiB, past the image limit
    ASSERT_GT(limit, kv::upload::MAX_IMAGE_BYTES);
    QFile f(work_.filePath("big.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(limit));
    const Bytes tail = pattern_bytes(16384, 14);  // the last block, to find it in memory
    ASSERT_TRUE(f.seek(limit - 16384));
    f.write(reinterpret_cast<const char*>(tail.data()), qint64(tail.size()));
    f.close();
    Result r = kvboot({"load", "0xfbff0000", "big.bin", "-b", "16384"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(board().memory(0xffffc000, 16384), tail);

    ASSERT_TRUE(f.resize(limit + 16384));
    r = kvboot({"load", "0xfbff0000", "big.bin", "-b", "16384"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err, "kvboot: Cannot load big.bin at 0xfbff0000: it has " + QString::number(limit + 16384) +
                         " bytes, and the 32-bit address space above 0xfbff0000 holds " + QString::number(limit) +
                         "\n");

    // A 64-block file that takes `blocks` blocks' size at the 10th block sent: what
    // kvboot says, and how many blocks went out.
    const QByteArray name = QFile::encodeName(f.fileName());
    auto load_changing_to = [&](int blocks) {
        ASSERT_TRUE(f.resize(64 * 4096));
        board().clear_wire();
        std::atomic<unsigned> seen{0};
        board().tap([&](const UrbEvent& e) {
            if (e.type == UrbEvent::Type::Submit && e.xfer == 3 && !e.in() && ++seen == 10) {
                EXPECT_EQ(::truncate(name.constData(), blocks * 4096), 0);
            }
        });
        r = kvboot({"load", "0x10000000", "big.bin", "-b", "4096"});
        board().tap({});
    };
    auto sent = [&] {
        unsigned n = 0;
        for (const WireEntry& e : board().wire()) n += e.kind == WireEntry::Kind::Bulk;
        return n;
    };

    // Cut short while it goes out: at the 10th block the file is left 8 blocks long.
    load_changing_to(8);
    EXPECT_EQ(r.code, 1) << show(r);
    // Ten blocks had been read by then; the eleventh finds the end.
    EXPECT_EQ(r.err,
              "kvboot: Cannot read big.bin: 40960 bytes read where it had 262144: the file changed while it "
              "was read\n");
    EXPECT_EQ(sent(), 10u);

    // Grown while it goes out: every block it had goes, then the byte past them is found.
    load_changing_to(65);
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err, "kvboot: Cannot read big.bin: more than its 262144 bytes: the file changed while it was read\n");
    EXPECT_EQ(sent(), 64u);
}

TEST_F(Edges, AnImageWhoseNameIsNotUtf8Boots) {
    board().add();
    const Bytes image(96 * 1024, 0xA5);
    board().set_bl2(image, {{32768, 65536}});
    const QByteArray name = QFile::encodeName(work_.path()) + "/\xff\xfe.bin";
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, image.data(), image.size()), ssize_t(image.size()));
    ::close(fd);
    // Given as bytes, as a shell passes it.
    QProcess p;
    start(p, "/bin/sh", {"-c", "exec \"$0\" run \"$(printf '\\377\\376.bin')\"", KVBOOT_PATH}, bin_.path(),
          {{"KVBOOT_BL2_PAUSE_MS", "0"}});
    const Result r = finish(p);
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_TRUE(r.out.endsWith("[BL2 END]\n")) << show(r);
    EXPECT_TRUE(board().booted()) << board().error();
    ::unlink(name.constData());  // QTemporaryDir cannot name it
}

// ---- kvboot's output

// A failed dump leaves FILE as it was; a whole one replaces it.
TEST_F(Edges, KvbootDumpWritesTheFileWholeOrNotAtAll) {
    const QByteArray old = "what the file held before\n";
    auto fresh = [&] {
        QFile f(work_.filePath("out.bin"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(old);
    };
    struct Case {
        const char* what;
        bool board;
        std::function<void(VirtualBoard&)> fault;
        QStringList args;
        int code = 1;
        rlim_t file_limit = RLIM_INFINITY;  // kvboot's, in bytes
        QString says = {};
    } cases[] = {
        {"no board", false, {}, {"dump", "0x1000", "8192", "out.bin", "-b", "4096"}},
        // The bytes go out at the commit and fail there: errno names why, not "Unknown error".
        {"more than the file may hold",
         true,
         {},
         {"dump", "0x1000", "20480", "out.bin", "-b", "4096"},
         1,
         8192,
         "kvboot: cannot write out.bin: File too large\n"},
        {"a length that is no whole number of blocks", true, {}, {"dump", "0x1000", "100", "out.bin"}, 2},
        {"a stall at the second block",
         true,
         [](VirtualBoard& vb) { vb.inject(stall(match::nth_bulk_in(2))); },
         {"dump", "0x1000", "8192", "out.bin", "-b", "4096"}},
        {"a short second block",
         true,
         [](VirtualBoard& vb) { vb.inject(short_reply(match::nth_bulk_in(2), 10)); },
         {"dump", "0x1000", "8192", "out.bin", "-b", "4096"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board_.reset();
        board_.emplace();
        if (c.board) board().add();
        if (c.fault) c.fault(board());
        fresh();
        // Inherited by kvboot: the limit, and SIGXFSZ ignored so that a write fails instead.
        const bool limited = c.file_limit != RLIM_INFINITY;
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limit = saved;
        limit.rlim_cur = c.file_limit;
        if (limited) {
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            ::signal(SIGXFSZ, SIG_IGN);
        }
        const Result r = kvboot(c.args);
        if (limited) {
            ::signal(SIGXFSZ, SIG_DFL);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        }
        EXPECT_EQ(r.code, c.code) << show(r);
        if (!c.says.isEmpty()) {
            EXPECT_EQ(r.err, c.says) << show(r);
        }
        EXPECT_EQ(read_file(work_.filePath("out.bin")), old);
        EXPECT_EQ(QDir(work_.path()).entryList(QDir::Files | QDir::Hidden).filter("out.bin"),
                  QStringList{"out.bin"});  // no temporary file left beside it
    }
    const Result r = kvboot({"dump", "0x1000", "8192", "out.bin", "-b", "4096"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(read_file(work_.filePath("out.bin")).size(), 8192);
}

// FILE keeps what it is. A device, FIFO, socket or folder, or a link to one, is
// refused before the board hears a word and stays as it was (a file renamed over a
// device node would have replaced it); a link to a regular file writes that file and
// stays a link.
TEST_F(Edges, KvbootDumpNeverReplacesWhatFileIs) {
    board().add();
    const Bytes memory = pattern_bytes(8192, 4);
    board().poke(0x1000, memory);
    const QByteArray work = QFile::encodeName(work_.path());
    auto node = [&](const char* name) { return work + "/" + name; };
    const bool can_mknod = ::mknod(node("full").constData(), S_IFCHR | 0600, makedev(1, 7)) == 0;  // as /dev/full
    const std::string no_mknod = can_mknod ? "" : std::strerror(errno);
    ASSERT_EQ(::mkfifo(node("fifo").constData(), 0600), 0);
    ASSERT_TRUE(QDir(work_.path()).mkdir("folder"));
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        ASSERT_LT(size_t(node("socket").size()), sizeof sa.sun_path);
        std::strcpy(sa.sun_path, node("socket").constData());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::close(fd);
    }
    ASSERT_EQ(::symlink("fifo", node("link-to-fifo").constData()), 0);
    struct Case {
        const char* name;
        const char* kind;
    };
    std::vector<Case> cases = {
        {"fifo", "a FIFO"}, {"folder", "a folder"}, {"socket", "a socket"}, {"link-to-fifo", "a FIFO"}};
    if (can_mknod) cases.push_back({"full", "a character device"});
    const QDir dir(work_.path());
    const auto everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QStringList entries = dir.entryList(everything);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before {
        }, after{};
        ASSERT_EQ(::lstat(node(c.name).constData(), &before), 0);
        const QString path = work_.filePath(c.name);
        const Result r = kvboot({"dump", "0x1000", "8192", path, "-b", "4096"});
        EXPECT_EQ(r.code, 1) << show(r);
        EXPECT_EQ(r.err, "kvboot: cannot write " + path + ": not a regular file but " + c.kind +
                             ", which a dump would replace; '-' writes to standard output\n")
            << show(r);
        EXPECT_TRUE(board().wire().empty()) << to_string(board().wire());
        ASSERT_EQ(::lstat(node(c.name).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
    EXPECT_EQ(dir.entryList(everything), entries) << "a temporary file was left";

    // A FIFO that takes the file's name while the dump runs is refused as well.
    const QByteArray swapped = node("swapped.bin");
    board().tap([&](const UrbEvent& e) {
        if (e.type == UrbEvent::Type::Submit && e.xfer == 3 && e.in() && ::access(swapped.constData(), F_OK) == 0) {
            EXPECT_EQ(::unlink(swapped.constData()), 0);
            EXPECT_EQ(::mkfifo(swapped.constData(), 0600), 0);
        }
    });
    {
        QFile f(QFile::decodeName(swapped));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const Result r = kvboot({"dump", "0x1000", "8192", "swapped.bin", "-b", "4096"});
    board().tap({});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err,
              "kvboot: cannot write swapped.bin: not a regular file but a FIFO, which a dump would replace; "
              "'-' writes to standard output\n");
    struct stat st {};
    EXPECT_EQ(::lstat(swapped.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entryList(everything), entries + QStringList{"swapped.bin"}) << "a temporary file was left";

    // Links to a regular file, and to one not there yet: the file they point at gets
    // the dump; the links stay links.
    const QByteArray old = "what the file held before\n";
    QFile target(work_.filePath("target.bin"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write(old);
    target.close();
    ASSERT_EQ(::symlink("target.bin", node("link.bin").constData()), 0);
    ASSERT_EQ(::symlink("link.bin", node("link-to-link.bin").constData()), 0);
    ASSERT_EQ(::symlink("new.bin", node("link-to-new.bin").constData()), 0);
    const QByteArray dumped(reinterpret_cast<const char*>(memory.data()), qsizetype(memory.size()));
    for (const auto& [link, file] : {std::pair{"link.bin", "target.bin"}, std::pair{"link-to-link.bin", "target.bin"},
                                     std::pair{"link-to-new.bin", "new.bin"}}) {
        SCOPED_TRACE(link);
        QFile::remove(work_.filePath(file));
        if (QByteArray(file) == "target.bin") {
            QFile f(work_.filePath(file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(old);
        }
        const Result r = kvboot({"dump", "0x1000", "8192", link, "-b", "4096"});
        EXPECT_EQ(r.code, 0) << show(r);
        EXPECT_EQ(read_file(work_.filePath(file)), dumped);
        EXPECT_TRUE(QFileInfo(work_.filePath(link)).isSymLink());
        // A failed dump through the link leaves the file as it was.
        board().inject(stall(match::nth_bulk_in(2)));
        const Result failed = kvboot({"dump", "0x1000", "8192", link, "-b", "4096"});
        EXPECT_EQ(failed.code, 1) << show(failed);
        EXPECT_EQ(read_file(work_.filePath(file)), dumped);
        EXPECT_TRUE(QFileInfo(work_.filePath(link)).isSymLink());
    }
    // Everything else ran; only a device node needs root.
    if (!can_mknod) GTEST_SKIP() << "mknod: " << no_mknod << " (making a device node needs root): a device is not tried";
}

TEST_F(Edges, KvbootRegWithAShortAnswerFails) {
    board().add();
    board().poke(0x3000, Bytes{0x78, 0x56, 0x34, 0x12});
    board().inject(short_reply(match::control(0x02), 2));
    const Result r = kvboot({"reg", "0x3000"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kvboot: short read at 0x3000: the board answered 2 of 4 bytes\n");
}

TEST_F(Edges, KvbootFailsWhenItsOutputCannotBeWritten) {
    board().add();
    board().set_bl2(Bytes(65536, 1), {{16, 0}});
    QFile image(work_.filePath("image.bin"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(65536, 1));
    image.close();
    for (const QStringList& args :
         {QStringList{"status"}, QStringList{"peek", "0x1000", "16"}, QStringList{"run", "image.bin"},
          QStringList{"--help"}, QStringList{"reg", "--help"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess p;
        p.setStandardOutputFile("/dev/full");
        start(p, KVBOOT_PATH, args, bin_.path(), {{"KVBOOT_BL2_PAUSE_MS", "0"}});
        const Result r = finish(p);
        EXPECT_EQ(r.code, 1) << show(r);
        EXPECT_TRUE(r.err.contains("kvboot: cannot write to standard output: No space left on device")) << show(r);
    }
}

// On a terminal a name's control characters are shown escaped; elsewhere as they are.
TEST_F(Edges, KvbootEscapesControlCharactersOnATerminal) {
    const QString name = QStringLiteral("a\nb\x1b[31mred\x7f\x1f.bin");
    // Not a terminal: the bytes as they are.
    Result r = kvboot({"run", name});
    EXPECT_EQ(r.err, "kvboot: Cannot read " + name + ": No such file or directory\n");

    Terminal tty;
    QProcess p;
    p.setStandardErrorFile(tty.slave());
    start(p, KVBOOT_PATH, {"run", name}, bin_.path());
    r = finish(p);
    const std::string terminal = tty.text();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(terminal, "kvboot: Cannot read a\\nb\\e[31mred\\x7f\\x1f.bin: No such file or directory\r\n");
}

// A listing line with control characters and a bidirectional override in its port
// names no board: the JSON on a terminal stays JSON with no board in it, and the line
// is told on standard error with nothing raw that a terminal could take as a command.
TEST_F(Edges, KvbootJsonStaysJsonOnATerminal) {
    // DEL, C1 (U+0080, CSI, U+009F), ESC, U+202E, a quote and a backslash in the port.
    const QString port = QString::fromUtf8("1-4\x7f\xc2\x80\xc2\x9b\xc2\x9f\"\\\x1b[31m\xe2\x80\xae");
    const QString listing = work_.filePath("devices.txt");
    {
        QFile f(listing);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("AMLG12A-KELMO-VESK     fastboot usb:" + port + "\n").toUtf8());
    }
    script(bin_.path(), "fastboot", "exec /bin/cat '" + listing + "'");
    struct Case {
        QStringList args;
        QJsonValue expected;
    } cases[] = {
        {{"list", "--json"}, QJsonArray{}},
        {{"status", "--json"}, QJsonObject{{"mode", "none"}, {"port", QJsonValue::Null}, {"serial", QJsonValue::Null}}},
    };
    // Standard output and standard error each on a terminal of its own.
    auto on_terminal = [&](const QStringList& args, QByteArray& err) {
        Terminal out_tty, err_tty;
        QProcess p;
        p.setStandardOutputFile(out_tty.slave());
        p.setStandardErrorFile(err_tty.slave());
        start(p, KVBOOT_PATH, args, bin_.path());
        const Result r = finish(p);
        EXPECT_EQ(r.code, 0) << show(r);
        err = QByteArray::fromStdString(err_tty.text());
        return QByteArray::fromStdString(out_tty.text());
    };
    auto nothing_raw = [](const QByteArray& text) {
        for (const char b : text.trimmed()) {
            if (b == '\r' || b == '\n') continue;  // between lines
            EXPECT_FALSE(uchar(b) < 0x20 || uchar(b) == 0x7f) << text.toStdString();
        }
        for (const char* raw : {"\xc2\x80", "\xc2\x9b", "\xc2\x9f", "\xe2\x80\xae"})
            EXPECT_FALSE(text.contains(raw)) << text.toStdString();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QByteArray err;
        const QByteArray text = on_terminal(c.args, err);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.trimmed(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError)
            << error.errorString().toStdString() << ": " << text.toStdString();
        EXPECT_EQ(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()), c.expected) << text.toStdString();
        nothing_raw(err);
    }
    QByteArray err;
    EXPECT_EQ(on_terminal({"list"}, err), "");
    EXPECT_TRUE(err.startsWith("kvboot: fastboot lists a line that names no device kvboot can address: "
                               "'AMLG12A-KELMO-VESK     fastboot usb:1-4\\x7f\\x80\\x9b\\x9f\""))
        << err.toStdString();
    EXPECT_TRUE(err.contains("\\u{202e}")) << err.toStdString();
    EXPECT_TRUE(err.contains("kvboot: no board found (in Maskrom, fastboot or USB disk mode)")) << err.toStdString();
    EXPECT_EQ(err.count('\n'), 2) << err.toStdString();
    nothing_raw(err);
}

TEST_F(Edges, KvbootUsageHintsAndLimits) {
    board().add();
    board().set_bl2(Bytes(65536, 2), {{16, 0}});
    QFile dash(work_.filePath("-dash.bin"));
    ASSERT_TRUE(dash.open(QIODevice::WriteOnly));
    dash.write(QByteArray(65536, 2));
    dash.close();
    struct Case {
        QStringList args;
        int code;
        QString err;  // what standard error holds
    } cases[] = {
        {{"run", "-dash.bin"}, 2, "an argument that begins with '-' goes after '--', as in: kvboot run -- -dash.bin\n"},
        {{"run", "--", "-dash.bin"}, 0, ""},
        {{"wait", "none", "--timeout", "86401"}, 2, "kvboot: bad timeout '86401': larger than 86400\n"},
        {{"peek", "4294967296"}, 2, "kvboot: bad ADDR '4294967296': larger than 0xffffffff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = kvboot(c.args, {{"KVBOOT_BL2_PAUSE_MS", "0"}});
        EXPECT_EQ(r.code, c.code) << show(r);
        if (c.err.isEmpty())
            EXPECT_EQ(r.err, "") << show(r);
        else
            EXPECT_TRUE(r.err.contains(c.err)) << show(r);
    }
    // With no board: the same text, then what to do.
    board().unplug();
    const Result r = kvboot({"identify"});
    EXPECT_EQ(r.code, 1) << show(r);
    const QStringList err = r.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(err.size(), 2) << show(r);
    EXPECT_EQ(err[0], "kvboot: Device not found");
    EXPECT_TRUE(err[1].contains("no board in Maskrom mode (USB 1b8e:c003) was found")) << show(r);
    EXPECT_TRUE(err[1].contains("USB boot key")) << show(r);

    // Without USB (here libusb cannot start on a bus that is not there): libusb's own
    // failure, not that no board was found.
    const Result no_usb = kvboot({"run", "--", "-dash.bin"}, {{"UMOCKDEV_DIR", work_.filePath("no-bus")}});
    EXPECT_EQ(no_usb.code, 1) << show(no_usb);
    EXPECT_TRUE(no_usb.err.startsWith("kvboot: USB is not available: starting libusb failed: LIBUSB_ERROR_"))
        << show(no_usb);
    EXPECT_EQ(no_usb.err.count('\n'), 1) << show(no_usb);
}

}  // namespace

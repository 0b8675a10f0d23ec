// The process runner and the PATH search, against real child processes: small shell
// scripts written into a temporary folder.
#include <gtest/gtest.h>

#include "system/process.h"
#include "system/stop.h"
#include "system/tools.h"
#include "tests/support/tool_util.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kv::system;
using namespace kv::tooltest;

namespace {

// The pids a script wrote, one a line.
std::vector<pid_t> pids_in(const QString& path) {
    std::vector<pid_t> pids;
    for (const QByteArray& line : read_file(path).split('\n')) {
        bool ok = false;
        const int pid = line.trimmed().toInt(&ok);
        if (ok) pids.push_back(pid);
    }
    return pids;
}

class Process : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        dir_ = tmp_.path();
    }
    QString script(const QByteArray& body) {
        const QString path = dir_ + "/tool";
        write_file(path, "#!/bin/sh\n" + body, EXEC);
        return path;
    }
    QString pid_file() const { return dir_ + "/pids"; }

    QTemporaryDir tmp_;
    QString dir_;
};

// Above a limit that ends a tool, how long the end itself may take: generous for a
// loaded machine, yet a limit ten times too long (3 s for 300 ms) fails.
constexpr qint64 END_MARGIN_MS = 1000;

// A tool that leaves a child of its own: on every way out of the run, the whole
// group goes, the tool's own child with it, and the call returns in time. A child
// left behind that holds the tool's output open, and may never end, is not waited for.
TEST_F(Process, EveryWayOutEndsTheToolsWholeGroup) {
    const QByteArray spawn = "/bin/sleep 120 & echo $! >> \"${0%/*}/pids\"; echo $$ >> \"${0%/*}/pids\"\n";
    // Out of the tool's group and session, as a daemon that a tool starts, with a child
    // of its own: both come to the program once the tool has gone, and go as well.
    // The tool ends once the daemon has started its child.
    const QByteArray escapes =
        "d=${0%/*}; /usr/bin/setsid /bin/sh -c \"/bin/sleep 120 & echo \\$! >> $d/pids; echo \\$\\$ >> $d/pids; "
        "wait\" &\n"
        "while [ \"$(/usr/bin/wc -l < \"$d/pids\" 2>/dev/null)\" != 2 ]; do /bin/sleep 0.01; done; "
        "echo $$ >> \"$d/pids\"\n";
    const QByteArray printer =
        "(while :; do echo more; /bin/sleep 0.05; done) & echo $! >> \"${0%/*}/pids\"; "
        "echo $$ >> \"${0%/*}/pids\"\n";
    struct Case {
        const char* what;
        QByteArray body;
        int timeout_ms;
        std::string message;      // empty: the run succeeds
        qint64 min_ms, max_ms;  // how long the call takes
        size_t pids = 2;        // written by the tool and what it started
    } cases[] = {
        {"time-out while the tool waits for its child", spawn + "wait\n", 300, "tool: no answer within 300 ms, stopped",
         300, 300 + END_MARGIN_MS},
        {"the tool ends, its child still runs", spawn + "exit 0\n", 2000, "", 0, 2000},
        {"the tool ends, its child goes on printing", printer + "echo done\n", 2000, "", 0, 2000},
        {"the tool ends, its child has left the group and the session", escapes + "exit 0\n", 2000, "", 0, 2000, 3},
        {"the tool fails, its child still runs", spawn + "exit 3\n", 2000, "tool: exited with status 3", 0, 2000},
        {"the tool prints without end", spawn + "exec /bin/cat /dev/zero\n", 20000,
         "tool: printed more than 4194304 bytes, stopped", 0, 20000},
    };
    for (const Case& c : cases) {
        QFile::remove(pid_file());
        const QString tool = script(c.body);
        QElapsedTimer clock;
        clock.start();
        const std::string msg = message_of([&] { output(tool, {}, false, c.timeout_ms); });
        const qint64 took = clock.elapsed();
        EXPECT_EQ(msg, c.message.empty() ? "<no ToolError>" : c.message) << c.what;
        EXPECT_GE(took, c.min_ms) << c.what;
        EXPECT_LT(took, c.max_ms) << c.what;
        std::vector<pid_t> pids = pids_in(pid_file());
        ASSERT_EQ(pids.size(), c.pids) << c.what;
        // SIGKILL is sent by the time the call returns; dying takes the target a moment.
        for (int i = 0; i < 200 && std::any_of(pids.begin(), pids.end(), running); ++i) ::usleep(10000);
        for (const pid_t pid : pids) EXPECT_FALSE(running(pid)) << c.what << ": pid " << pid << " still runs";
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);  // should one have stayed
    }
}

TEST_F(Process, OutputUpToTheCapComesBackWhole) {
    // Exactly the cap passes; one byte more does not, also when it comes on stderr.
    const QByteArray cap = QByteArray::number(OUTPUT_CAP_BYTES);
    const QString tool = script("/usr/bin/head -c " + cap +
                                " /dev/zero | /usr/bin/tr '\\0' a\n"
                                "[ \"$1\" = more ] && printf b >&2\nexit 0\n");
    const QString text = output(tool, {}, true);
    EXPECT_EQ(text.size(), OUTPUT_CAP_BYTES);
    EXPECT_EQ(text.count(QLatin1Char('a')), OUTPUT_CAP_BYTES);
    EXPECT_EQ(message_of([&] { output(tool, {"more"}, true); }), "tool: printed more than 4194304 bytes, stopped");
    EXPECT_EQ(output(tool, {"more"}, false).size(), OUTPUT_CAP_BYTES);  // stderr dropped
}

TEST_F(Process, TheToolStartsWithDefaultSignalsAndItsOwnGroup) {
    // The caller ignores SIGTERM and blocks SIGUSR1; the tool must do neither.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ign, &old);
    sigset_t usr1, saved;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &saved);
    // Each look is taken by the tool's own process (exec keeps what it inherited):
    // the shell blocks signals for a moment while it starts a command.
    const QString tool = script(
        "case $1 in\n"
        "sig) exec /bin/grep -E '^(SigIgn|SigBlk)' /proc/self/status;;\n"
        "group) exec /bin/ps -o pid=,pgid= -p $$;;\n"
        "fds) exec /bin/ls /proc/self/fd;;\n"
        "esac\n");
    // Left open across exec by a careless library: the tool must not get it.
    const int leaked = ::open("/dev/null", O_RDONLY);
    const QString text = output(tool, {"sig"});
    const QStringList group = output(tool, {"group"}).split(' ', Qt::SkipEmptyParts);
    const QStringList fds = output(tool, {"fds"}).split('\n', Qt::SkipEmptyParts);

    ::close(leaked);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    sigaction(SIGTERM, &old, nullptr);
    EXPECT_TRUE(text.contains("SigBlk:\t0000000000000000")) << text.toStdString();
    const int at = text.indexOf("SigIgn:\t");
    ASSERT_GE(at, 0) << text.toStdString();
    const qulonglong ignored = text.mid(at + 8, 16).toULongLong(nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u) << text.toStdString();
    ASSERT_EQ(group.size(), 2);
    EXPECT_EQ(group[0].trimmed(), group[1].trimmed());  // the leader of a group of its own
    // Only the three standard streams, and the one ls opens to list them.
    EXPECT_EQ(fds.size(), 4) << fds.join(' ').toStdString();
}

TEST_F(Process, StandardStreamsClosedInTheCallerStillReachTheTool) {
    // The caller's 0 and 1 closed: the runner's own descriptors would land there.
    const QString tool = script("printf out; printf err >&2\n");
    const int saved_in = ::dup(0), saved_out = ::dup(1);
    ::close(0);
    ::close(1);
    QString merged, plain;
    std::string msg;
    try {
        merged = output(tool, {}, true);
        plain = output(tool, {}, false);
    } catch (const std::exception& e) {
        msg = e.what();
    }
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    EXPECT_EQ(msg, "");
    EXPECT_EQ(merged, "outerr");
    EXPECT_EQ(plain, "out");
}

// ---- the PATH search

TEST_F(Process, PathSearchTakesAbsoluteEntriesInOrderAndNothingElse) {
    const QString cwd = dir_ + "/cwd";
    for (const char* d : {"cwd", "cwd/bin", "good", "good2", "plain", "dirs/fastboot", "a b;$(x)"})
        ASSERT_TRUE(QDir().mkpath(dir_ + "/" + d));
    const QString good = dir_ + "/good", good2 = dir_ + "/good2", plain = dir_ + "/plain", dirs = dir_ + "/dirs",
                  nasty = dir_ + "/a b;$(x)";
    for (const QString& d : {cwd, cwd + "/bin", good, good2, nasty})
        write_file(d + "/fastboot", "#!/bin/sh\nexit 0\n", EXEC);
    write_file(plain + "/fastboot", "#!/bin/sh\nexit 0\n", PLAIN);
    const QString saved_cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(cwd));

    struct Case {
        QString path;
        std::optional<QString> found;
    } cases[] = {
        // A tool in the current folder (or under it) is never taken.
        {"", std::nullopt},
        {":", std::nullopt},
        {good + ":", good + "/fastboot"},
        {":" + good, good + "/fastboot"},
        {".", std::nullopt},
        {"bin", std::nullopt},
        {"bin:" + good, good + "/fastboot"},
        {"./bin::" + good2, good2 + "/fastboot"},
        // Absolute entries in order; what execve would refuse is passed over.
        {good + ":" + good2, good + "/fastboot"},
        {plain + ":" + good, good + "/fastboot"},
        {dirs + ":" + good2, good2 + "/fastboot"},
        {dir_ + "/nope:" + good, good + "/fastboot"},
        {plain + ":" + nasty, nasty + "/fastboot"},
        {plain + ":" + dirs, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_executable("fastboot", c.path), c.found) << "PATH=\"" << c.path.toStdString() << "\"";
    // A name with a slash is taken as it is, not searched.
    EXPECT_EQ(find_executable("bin/fastboot", good), "bin/fastboot");
    QDir::setCurrent(saved_cwd);
}

}  // namespace

// A program that cannot make the stop signals' pipe (every descriptor in use) still
// catches them, says why they are seen only in steps, and a tool's run ends on one.
// Each test runs in a process of its own: this one takes that process's one stop.
TEST(StopHandlers, WithoutTheirPipeASignalStillEndsATool) {
    const std::optional<QString> sleep = find_executable("sleep");
    ASSERT_TRUE(sleep);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::string why = install_stop_handlers();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_NE(why.find("their pipe cannot be made"), std::string::npos) << why;
    EXPECT_EQ(stop_fd(), -1);

    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken by this thread: nothing wakes the run's wait but its own look.
        ::raise(SIGTERM);
    });
    QElapsedTimer took;
    took.start();
    try {
        output(*sleep, {"30"});
        ADD_FAILURE() << "the tool ran to its end";
    } catch (const Stopped& e) {
        EXPECT_EQ(e.signal(), SIGTERM);
    }
    stopper.join();
    EXPECT_LT(took.elapsed(), 300 + END_MARGIN_MS + stop_step_ms());
}

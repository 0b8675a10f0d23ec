// How a tool is started: the candidates for the tool runner side by side, each
// measured in the same run against the bare posix_spawn, and what the real fastboot
// and lsusb need under the virtual board (the ground for the probes' time limit).
//
// Candidates, each starting the same program with stdin from /dev/null, its output
// read from a pipe to the end, and reaped:
//   posix_spawn  the bare start; it cannot set the parent-death signal
//   QProcess     setpgid and PR_SET_PDEATHSIG in setChildProcessModifier
//   fork+exec    our child steps after fork()
//   ours         kv::system::output: vfork, a group of its own, PR_SET_PDEATHSIG, the cap
// once as the bench process is, once with 512 MiB of touched memory (as a window
// holding large images might): fork() copies the page tables, vfork does not.
#include <QProcess>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "system/process.h"
#include "tests/support/virtual_board.h"

extern char** environ;

namespace kvbench {
namespace {

// Reads fd to its end, then reaps pid.
void drain_and_reap(int fd, pid_t pid) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

void bare_posix_spawn(const char* path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + strerror(rc));
    drain_and_reap(fds[0], pid);
}

void fork_exec(const char* path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(null, 0);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        char* argv[] = {const_cast<char*>(path), nullptr};
        ::execve(path, argv, environ);
        ::_exit(127);
    }
    ::close(null);
    ::close(fds[1]);
    if (pid < 0) throw std::runtime_error("fork");
    drain_and_reap(fds[0], pid);
}

void qprocess(const char* path) {
    QProcess p;
    p.setProgram(QString::fromLocal8Bit(path));
    p.setStandardInputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    p.start(QIODevice::ReadOnly);
    if (!p.waitForFinished(10000)) throw std::runtime_error("QProcess did not finish");
    p.readAllStandardOutput();
}

void ours(const char* path) { kv::system::output(QString::fromLocal8Bit(path), {}, true, 10000); }

struct Candidate {
    const char* name;
    void (*run)(const char*);
};
const Candidate candidates[] = {
    {"posix_spawn (bare)", bare_posix_spawn},
    {"QProcess + modifier", qprocess},
    {"fork+exec", fork_exec},
    {"ours (vfork)", ours},
};

// Median wall time of one run, in ms; the candidates take turns, so that a change
// of the machine's load meets them all alike. All but fork+exec: a fork marks every
// page of the parent copy-on-write, and the start that follows it in the same process
// pays for that (with 512 MiB held, a quarter more), whichever runner it is. So
// fork+exec runs on its own after the others, and no other start follows it.
std::vector<double> round_robin(const char* path, int rounds) {
    std::vector<std::vector<double>> t(std::size(candidates));
    auto timed = [&](size_t c) {
        const auto t0 = Clock::now();
        candidates[c].run(path);
        t[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    for (int r = 0; r < rounds; ++r)
        for (size_t c = 0; c < std::size(candidates); ++c)
            if (candidates[c].run != fork_exec) timed(c);
    for (size_t c = 0; c < std::size(candidates); ++c)
        if (candidates[c].run == fork_exec)
            for (int r = 0; r < rounds; ++r) timed(c);
    std::vector<double> m;
    for (auto& v : t) m.push_back(median(v));
    return m;
}

struct Spread {
    double med, max;
};

Spread tool_times(const QString& program, const QStringList& args, int rounds) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        kv::system::output(program, args, true, 10000);
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return {median(t), *std::max_element(t.begin(), t.end())};
}

void tool_start() {
    namespace vb = kv::vboard;
    vb::VirtualBoard board;
    board.add();                     // the boot ROM, for lsusb to list
    board.add(vb::fastboot_mode());  // the board in fastboot mode, for fastboot devices

    const int n = quick ? 3 : 400;
    const std::vector<double> small = round_robin("/bin/true", n);
    std::vector<char> held(size_t{512} << 20);
    for (size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
    const std::vector<double> big = round_robin("/bin/true", quick ? 2 : n / 4);
    held = {};
    for (size_t c = 1; c < std::size(candidates); ++c) {
        add_row({fmt("tool start, %s", candidates[c].name), fmt("%.3f ms", small[c]),
                 fmt("posix_spawn: %.3f ms", small[0]), small[c] / small[0]});
        add_row({fmt("tool start, %s, 512 MiB held", candidates[c].name), fmt("%.3f ms", big[c]),
                 fmt("posix_spawn: %.3f ms", big[0]), big[c] / big[0]});
    }
    // What the probes' time limit has to allow for.
    const int m = quick ? 3 : 200;
    const Spread fb = tool_times("/usr/bin/fastboot", {"devices"}, m);
    const Spread ls = tool_times("/usr/bin/lsusb", {}, m);
    const double limit = kv::system::PROBE_TIMEOUT_MS;
    add_row({"real fastboot devices, median / max", fmt("%.1f / %.1f ms", fb.med, fb.max),
             fmt("probe limit: %.0f ms", limit), fb.max / limit});
    add_row({"real lsusb, median / max", fmt("%.1f / %.1f ms", ls.med, ls.max), fmt("probe limit: %.0f ms", limit),
             ls.max / limit});
}

}  // namespace

KV_BENCH_FIGURE(35, "tool start", tool_start);

}  // namespace kvbench

// How a tool is started: the candidates for the tool runner side by side, each
// measured in the same run, and what the real fastboot and lsusb need under the
// virtual board (the ground for the probes' time limit). Figures only.
//
//   kv_bench_spawn [--quick]
//
// Candidates, each starting the same program with stdin from /dev/null, its output
// read from a pipe to the end, and reaped:
//   posix_spawn  the bare start; it cannot set the parent-death signal
//   QProcess     setpgid and PR_SET_PDEATHSIG in setChildProcessModifier
//   fork+exec    our child steps after fork()
//   ours         kv::board::output: vfork, a group of its own, PR_SET_PDEATHSIG, the cap
// once as the bench process is, once with 512 MiB of touched memory (as a window
// holding large images might): fork() copies the page tables, vfork does not.
#include <QCoreApplication>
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

#include "board/process.h"
#include "board/tools.h"
#include "tests/support/virtual_board.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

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

void ours(const char* path) { kv::board::output(QString::fromLocal8Bit(path), {}, true, 10000); }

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
// of the machine's load meets them all alike.
std::vector<double> round_robin(const char* path, int rounds) {
    std::vector<std::vector<double>> t(std::size(candidates));
    for (int r = 0; r < rounds; ++r)
        for (size_t c = 0; c < std::size(candidates); ++c) {
            const auto t0 = Clock::now();
            candidates[c].run(path);
            t[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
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
        kv::board::output(program, args, true, 10000);
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return {median(t), *std::max_element(t.begin(), t.end())};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 5 : 400;
    try {
        namespace vb = kv::vboard;
        vb::VirtualBoard board;
        board.add();                    // the boot ROM, for lsusb to list
        board.add(vb::fastboot_mode());  // the board in fastboot mode, for fastboot devices

        printf("Starting a tool: median wall time per run, ms (%d runs each, under the virtual board)\n\n", rounds);
        printf("| %-20s | %12s | %12s | %22s |\n", "candidate", "/bin/true", "ratio", "/bin/true, 512 MiB held");
        printf("|%s|%s|%s|%s|\n", std::string(22, '-').c_str(), std::string(14, '-').c_str(),
               std::string(14, '-').c_str(), std::string(24, '-').c_str());
        const std::vector<double> small = round_robin("/bin/true", rounds);
        std::vector<char> held(size_t{512} << 20);
        for (size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
        const std::vector<double> big = round_robin("/bin/true", quick ? 3 : rounds / 4);
        for (size_t c = 0; c < std::size(candidates); ++c)
            printf("| %-20s | %12.3f | %12.2f | %22.3f |\n", candidates[c].name, small[c], small[c] / small[0],
                   big[c]);
        held.clear();
        held.shrink_to_fit();

        printf("\nThe probes' tools under the virtual board (a boot ROM and a fastboot board), ms\n\n");
        printf("| %-20s | %8s | %8s |\n", "tool", "median", "max");
        printf("|%s|%s|%s|\n", std::string(22, '-').c_str(), std::string(10, '-').c_str(),
               std::string(10, '-').c_str());
        const auto fb = tool_times("/usr/bin/fastboot", {"devices"}, quick ? 3 : 200);
        const auto ls = tool_times("/usr/bin/lsusb", {}, quick ? 3 : 200);
        printf("| %-20s | %8.2f | %8.2f |\n", "fastboot devices", fb.med, fb.max);
        printf("| %-20s | %8.2f | %8.2f |\n", "lsusb", ls.med, ls.max);
        printf("\nProbe time limit: %d ms\n", kv::board::PROBE_TIMEOUT_MS);
    } catch (const std::exception& e) {
        fprintf(stderr, "kv_bench_spawn: %s\n", e.what());
        return 1;
    }
    return 0;
}

// The benchmarks' shared parts: the table of figures, timing, the tool scripts, bare
// process starts and the window as the program builds it.
//
// A figure is a function in a file of its own that adds rows to the table; it
// registers itself with KV_BENCH_FIGURE(order, "name", function), and the table
// lists the figures by that order. Every row carries its reference, measured in the
// same run, and the ratio of the two.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootrom/amlogic_soc.h"
#include "tests/support/virtual_board.h"

namespace kv::ui {
class Window;
}

namespace kvbench {

using Clock = std::chrono::steady_clock;
using kv::Bytes;
using kv::vboard::pattern_bytes;

// --quick: small sizes and one round, for the smoke test.
extern bool quick;
// Rounds of a figure whose median is shown.
int rounds(int full);

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
double seconds_since(Clock::time_point t);
double median(std::vector<double> v);
// The median of ours[i] / reference[i]: rounds taken side by side, so that a machine
// whose speed drifts between rounds (a shared host) moves both of a pair alike.
double median_ratio(const std::vector<double>& ours, const std::vector<double>& reference);
// That median and the range that holds the true median with a 95 % chance, from the
// ranks of the rounds' ratios alone (the binomial's own tail, not an approximation):
// nothing is assumed of how a host spreads them. Below 6 rounds no range holds 95 %,
// and the range is all of them.
struct RatioRange {
    double median = 0, low = 0, high = 0;
    size_t rounds = 0;
    double width() const { return high - low; }
};
RatioRange ratio_range(const std::vector<double>& ours, const std::vector<double>& reference);
// "24 rounds, ratio 95 % within 0.98-1.04", for a row's reference column.
std::string range_text(const RatioRange& range);

// The margin a figure's goal leaves: "<= 1.10" leaves 0.10. Found by the start of the
// figure's name in the table of goals; 0 for a figure without one.
double goal_margin(const std::string& figure);

// The rounds of a paired figure, ours and the reference taken side by side: at least
// `least`, then more until the 95 % range of the median ratio is narrower than the
// goal's margin and lies on one side of the goal (1 + margin), after an even number,
// or `most` have been taken. --quick: one round.
class Pairs {
public:
    Pairs(double margin, int least, int most);
    void add(double ours, double reference);
    bool more() const;
    // Which goes first in the next round: the first of a pair runs measurably slower.
    bool ours_first() const { return ours_.size() % 2 == 0; }
    RatioRange range() const { return ratio_range(ours_, reference_); }
    double ours() const { return median(ours_); }
    double reference() const { return median(reference_); }
    size_t size() const { return ours_.size(); }

private:
    double margin_;
    size_t least_, most_;
    std::vector<double> ours_, reference_;
};
std::string ms(double seconds);
std::string mib(double bytes);

// User + system time of this process and its reaped children, in seconds.
double cpu_seconds();

struct Row {
    std::string figure, ours, reference;
    double ratio = 0;  // ours / reference; 0: none
    // A paired figure's range (rounds > 0): its goal's verdict comes from it.
    RatioRange range{};
};
void add_row(Row row);

using Figure = std::function<void()>;
bool register_figure(int order, const char* name, Figure f);
#define KV_BENCH_FIGURE(order, name, fn) \
    static const bool kv_bench_registered_##fn = ::kvbench::register_figure(order, name, fn)

// A child mode of the benchmark program: `kv_bench --child NAME ARGS...` runs it and
// exits with its result; for figures that need a process of their own (a display,
// a fresh start).
using Child = std::function<int(const std::vector<std::string>& args)>;
bool register_child(const char* name, Child c);
#define KV_BENCH_CHILD(name, fn) static const bool kv_bench_child_##fn = ::kvbench::register_child(name, fn)

QString write_image(const QTemporaryDir& dir, const Bytes& image);
// BL2 asks for everything after the first 64 KiB in pieces of `chunk` bytes.
std::vector<kv::vboard::Bl2Request> whole_image(size_t size, uint32_t chunk);

// A `fastboot` script that lists nothing and exits at once, first on PATH, so that a
// check's figure is the program's own cost. It counts its runs.
class QuickTools {
public:
    QuickTools();
    ~QuickTools();
    QuickTools(const QuickTools&) = delete;
    QuickTools& operator=(const QuickTools&) = delete;
    QString dir() const { return dir_.path(); }
    int fastboot_calls() const;

private:
    QTemporaryDir dir_;
    QByteArray saved_path_;
};

// Starts a program with stdin from /dev/null, stdout into a pipe read to its end and
// stderr to /dev/null, and waits for it: the bare cost of a tool run. Returns its
// exit status (128 + signal when killed).
int spawn_and_wait(const std::vector<std::string>& argv, std::string* out = nullptr,
                   const std::vector<std::string>& extra_env = {});

// The PATH search as a bare program makes it: each entry in turn, the first
// executable file. Empty when none.
std::string bare_find(const char* name);

// The window as main() builds it, up to (not including) its first check.
std::unique_ptr<kv::ui::Window> make_window();

// CPUs of their own for a figure whose rounds a shared host spreads: the last `n` of
// those this process may use (after skipping the last `skip`), when at least one
// more is left for the rest. Empty on a smaller machine, where nothing is pinned.
std::vector<int> spare_cpus(int n, int skip = 0);
// Keeps a process (0: this one, with the threads it starts from now on) on those
// CPUs; does nothing for an empty set.
void pin(pid_t pid, const std::vector<int>& cpus);
// The calling thread, the threads it starts and the processes it spawns kept on
// those CPUs for as long as the object lives; nothing for an empty set.
class Pinned {
public:
    explicit Pinned(const std::vector<int>& cpus);
    ~Pinned();
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    std::vector<int> before_;
};
// "6,7", or "not pinned".
std::string cpu_list(const std::vector<int>& cpus);

// The display the benchmark's X server takes (--display N); -1: one found free.
extern int x_display;

// An X server of its own, for as long as the object lives: on x_display, or on a
// display whose lock file and socket are both absent (tried upwards from a number
// taken from the process id, so that two benchmarks seldom try the same one; a
// server that loses the race for one ends, and the next is tried).
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    int display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    bool start(int display, std::string& why);
    void stop();
    pid_t pid_ = 0;
    int display_ = -1;
};

// Runs `kv_bench --child NAME ARGS...` with extra environment and returns its
// standard output; throws when it fails.
std::string run_child(const std::string& name, const std::vector<std::string>& args,
                      const std::vector<std::string>& env);

}  // namespace kvbench

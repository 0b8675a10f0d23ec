// The table, the shared helpers and main() of the benchmarks.
//
//   kv_bench [--quick] [--display N] [NAME...]
//                                every figure, or those named (--quick: small sizes,
//                                one round; --display: the X server's display number)
//   kv_bench --child NAME ARGS   internal: a figure's child process
//
// Runs under umockdev-wrapper: the board is the virtual one.
#include "bench/bench.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "ui/window.h"

extern char** environ;

namespace kvbench {

bool quick = false;

// A figure that takes its number of rounds from here needs no test of `quick` for it.
int rounds(int full) { return quick ? 1 : full; }

std::string fmt(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    std::string out = kv::vboard::vprintf_string(f, ap);
    va_end(ap);
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sorts its own copy, so the callers' rounds stay in order and can still be paired. An empty list
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

namespace {
// Pairs the lists by index and drops what has no partner, or a reference of 0 or less that cannot
// be divided by. {2, 3} against {1, 2} gives {2, 1.5}. The result can thus be shorter than either
// list.
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < reference.size(); ++i)
        if (reference[i] > 0) r.push_back(ours[i] / reference[i]);
    return r;
}
}  // namespace

double median_ratio(const std::vector<double>& ours, const std::vector<double>& reference) {
    return median(ratios(ours, reference));
}

RatioRange ratio_range(const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> r = ratios(ours, reference);
    if (r.empty()) return {};
    std::sort(r.begin(), r.end());
    // The k-th smallest and the k-th largest ratio hold the median unless k or more of
    // the n fall on one side of it, which Binomial(n, 1/2) gives with P(X < k) each:
    // the largest k (counted from 1) whose two tails together stay within 5 %.
    const size_t n = r.size();
    size_t k = 1;
    double tail = 0;
    for (size_t j = 0; j < n / 2; ++j) {
        tail += std::exp(std::lgamma(double(n) + 1) - std::lgamma(double(j) + 1) - std::lgamma(double(n - j) + 1) -
                         double(n) * std::log(2.0));  // P(X = j)
        if (2 * tail > 0.05) break;
        k = j + 1;
    }
    return {median(r), r[k - 1], r[n - k], n};
}

std::string range_text(const RatioRange& range) {
    return fmt("%zu rounds, ratio 95 %% within %.3f-%.3f", range.rounds, range.low, range.high);
}

Pairs::Pairs(double margin, int least, int most)
    : margin_(margin), least_(size_t(rounds(least))), most_(size_t(rounds(std::max(least, most)))) {
    if (margin_ <= 0) throw std::logic_error("a paired figure needs a goal");
}

void Pairs::add(double ours, double reference) {
    ours_.push_back(ours);
    reference_.push_back(reference);
}

bool Pairs::more() const {
    if (ours_.size() < least_) return true;
    if (ours_.size() >= most_) return false;
    // Each side first as often as the other. A range narrow enough that still holds
    // the goal decides nothing: more rounds narrow it further, up to the limit.
    const RatioRange r = range();
    const double goal = 1 + margin_;
    return ours_.size() % 2 || r.width() >= margin_ || (r.low <= goal && r.high > goal);
}

std::string ms(double s) {
    return s < 0.001 ? fmt("%.1f us", s * 1e6) : fmt(s < 0.1 ? "%.2f ms" : "%.0f ms", s * 1000);
}
std::string mib(double bytes) { return fmt("%.1f MiB", bytes / (1024.0 * 1024.0)); }

double cpu_seconds() {
    double s = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage ru{};
        getrusage(who, &ru);
        s += double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return s;
}

namespace {

// Rows in the order they were added, which is the order of the printed table.
std::vector<Row> table;
int failures = 0;

struct Entry {
    std::string name;
    Figure run;
};
// A function-local static is built on first use. The registrations run from static initialisers in
// other source files, in an order that is not fixed between files, so a plain global might not
// exist yet. The multimap sorts by the order number and keeps figures with equal numbers, in order
// of registration.
std::multimap<int, Entry>& figures() {
    static std::multimap<int, Entry> f;
    return f;
}
// Built on first use for the same reason as figures().
std::map<std::string, Child>& children() {
    static std::map<std::string, Child> c;
    return c;
}

}  // namespace

void add_row(Row row) { table.push_back(std::move(row)); }

// The result carries no news: it gives the macro's static variable a value to be initialised with,
// which is what makes the call happen.
bool register_figure(int order, const char* name, Figure f) {
    figures().emplace(order, Entry{name, std::move(f)});
    return true;
}

bool register_child(const char* name, Child c) {
    // A name registered twice keeps the later function, unlike a figure, which would be run twice.
    children()[name] = std::move(c);
    return true;
}

// The file is closed on return and lives as long as `dir` does. A short write throws.
QString write_image(const QTemporaryDir& dir, const Bytes& image) {
    const QString path = dir.path() + "/image.bin";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size())) != qint64(image.size()))
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

std::vector<kv::vboard::Bl2Request> whole_image(size_t size, uint32_t chunk) {
    std::vector<kv::vboard::Bl2Request> s;
    // For 256 KiB in pieces of 64 KiB the offsets are 65536, 131072 and 196608. The last piece is
    // not shortened to the size, and nothing is asked for at 64 KiB or less.
    for (size_t off = 65536; off < size; off += chunk) s.push_back({chunk, uint32_t(off)});
    return s;
}

// ---- tools ----

namespace {
void write_tool(const QString& path, const QByteArray& body) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size()) throw std::runtime_error("cannot write a tool");
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
}  // namespace

QuickTools::QuickTools() : saved_path_(qgetenv("PATH")) {
    write_tool(dir() + "/fastboot", "#!/bin/sh\necho >> \"${0%/*}/.fastboot.calls\"\nexit 0\n");
    qputenv("PATH", (dir() + ":" + QString::fromLocal8Bit(saved_path_)).toLocal8Bit());
}

QuickTools::~QuickTools() { qputenv("PATH", saved_path_); }

int QuickTools::fastboot_calls() const {
    QFile f(dir() + "/.fastboot.calls");
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
}

int spawn_and_wait(const std::vector<std::string>& argv, std::string* out, const std::vector<std::string>& extra_env) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends from the child, which holds just the copy on
    // descriptor 1.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    std::vector<char*> env;
    // The extra variables go in first, and an inherited variable of the same name is then left
    // out, so that the child finds one value for each name given here.
    for (auto& e : env_store) env.push_back(e.data());
    for (char** e = environ; *e; ++e) {
        const char* eq = strchr(*e, '=');
        // The length takes in the '=', so whole names are compared: for "DISPLAY=:0" it is 8,
        // which matches an extra "DISPLAY=:99" but not "DISPLAY_X=1".
        const size_t n = eq ? size_t(eq - *e) + 1 : strlen(*e);
        bool overridden = false;
        for (const auto& x : env_store) overridden = overridden || x.compare(0, n, *e, n) == 0;
        if (!overridden) env.push_back(*e);
    }
    env.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    // Without this the parent would itself keep the pipe open, and the read below would never see
    // its end.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    }
    char buf[4096];
    // Drained before the wait, wanted or not: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        if (out) out->append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string bare_find(const char* name) {
    const char* path = getenv("PATH");
    std::string p = path ? path : "/bin:/usr/bin";
    // start may equal the size, so an empty entry at the end is still visited; start = end + 1
    // then goes past it and ends the loop. An unset PATH falls back to two standard directories.
    for (size_t start = 0; start <= p.size();) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        const std::string dir = p.substr(start, end - start);
        // Empty and relative entries, which would depend on the current directory, are passed
        // over.
        if (!dir.empty() && dir[0] == '/') {
            const std::string f = dir + "/" + name;
            if (access(f.c_str(), X_OK) == 0) return f;
        }
        start = end + 1;
    }
    return {};
}

std::unique_ptr<kv::ui::Window> make_window() {
    auto w = std::make_unique<kv::ui::Window>(QStringLiteral(KV_SOURCE_DIR "/packaging/kelmo.png"));
    w->title(QStringLiteral("KV USB Boot Helper V1.0.0"));
    w->align_center(810, 640);
    w->create_widget();
    w->grid_widget();
    return w;
}

// ---- CPUs ----

namespace {

// The CPUs the calling thread may run on; empty when that cannot be told.
std::vector<int> usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
    std::vector<int> usable;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) usable.push_back(c);
    return usable;
}

}  // namespace

std::vector<int> spare_cpus(int n, int skip) {
    const std::vector<int> usable = usable_cpus();
    // One CPU is enough for the rest: the benchmark itself waits while a pinned
    // figure runs.
    if (int(usable.size()) < skip + n + 1) return {};
    return {usable.end() - skip - n, usable.end() - skip};
}

void pin(pid_t pid, const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(pid, sizeof set, &set) != 0)
        throw std::runtime_error(fmt("cannot pin process %d to CPUs %s: %s", int(pid), cpu_list(cpus).c_str(),
                                     strerror(errno)));
}

// The earlier set is stored before the change. If it cannot be read, nothing is pinned, as there
// would be no way back. Since the setting belongs to the calling thread, the object has to be
// destroyed on the thread that made it.
Pinned::Pinned(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    before_ = usable_cpus();
    if (!before_.empty()) pin(0, cpus);
}

Pinned::~Pinned() {
    if (before_.empty()) return;
    try {
        // An exception leaving a destructor would end the program, so a failed return to the old
        // set is only reported.
        pin(0, before_);
    } catch (const std::exception& e) {
        fprintf(stderr, "kv_bench: %s\n", e.what());
    }
}

std::string cpu_list(const std::vector<int>& cpus) {
    if (cpus.empty()) return "not pinned";
    std::string s;
    for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// ---- Xvfb ----

int x_display = -1;

namespace {

// No lock file, no socket file, and no abstract socket of that name (a server in
// another mount namespace shows only that one).
bool display_free(int d) {
    const std::string lock = fmt("/tmp/.X%d-lock", d), socket = fmt("/tmp/.X11-unix/X%d", d);
    if (access(lock.c_str(), F_OK) == 0 || errno != ENOENT) return false;
    if (access(socket.c_str(), F_OK) == 0 || errno != ENOENT) return false;
    QFile sockets(QStringLiteral("/proc/net/unix"));
    if (!sockets.open(QIODevice::ReadOnly)) return true;
    const QByteArray abstract = QByteArray("@") + socket.c_str();
    for (const QByteArray& line : sockets.readAll().split('\n'))
        if (line.endsWith(" " + abstract)) return false;
    return true;
}

}  // namespace

Xvfb::Xvfb() {
    const bool given = x_display >= 0;
    const int from = given ? x_display : 100 + int(getpid() % 800);
    std::string why;
    for (int d = from; d < from + (given ? 1 : 50); ++d) {
        if (!given && !display_free(d)) continue;
        if (start(d, why)) return;
    }
    throw std::runtime_error(given ? fmt("Xvfb could not take display :%d: %s", x_display, why.c_str())
                                   : "no free display for Xvfb: " + why);
}

// Xvfb writes the display's number to the descriptor once it takes connections there,
// and ends if the display is taken.
bool Xvfb::start(int d, std::string& why) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    const std::string display = fmt(":%d", d);
    // -noreset: a server that resets as its last client leaves may drop one connecting
    // meanwhile, and each figure's window is a new client.
    const char* argv[] = {"Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp", "-ac", "-noreset", nullptr};
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb (Debian package xvfb): ") + strerror(rc));
    }
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    while (got.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos || std::stoi(got) != d) {
        stop();
        why = fmt("Xvfb did not take display %s within 10 s", display.c_str());
        return false;
    }
    display_ = d;
    return true;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
    // Guards a second call and a server that never started; kill with pid 0 would reach this
    // program's own process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

std::string run_child(const std::string& name, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
    std::vector<std::string> argv = {QCoreApplication::applicationFilePath().toStdString(), "--child", name};
    argv.insert(argv.end(), args.begin(), args.end());
    // Goes in right after the program's path, because main() looks for --quick only as the first
    // argument. The child then uses the same small sizes as its parent.
    if (quick) argv.insert(argv.begin() + 1, "--quick");
    std::string out;
    const int st = spawn_and_wait(argv, &out, env);
    if (st != 0) throw std::runtime_error(fmt("the %s child ended with status %d: %s", name.c_str(), st, out.c_str()));
    return out;
}

// ---- the table ----

namespace {

std::string machine() {
    std::string cpu = "unknown processor";
    if (FILE* f = fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "model name", 10) == 0) {
                const char* c = strchr(line, ':');
                if (c) cpu = std::string(c + 2, strcspn(c + 2, "\n"));
                break;
            }
        fclose(f);
    }
    double load = 0;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        // The first number in the file is the average over the last minute. It is read when the
        // table is printed, so it reflects the load during the latest figures.
        if (fscanf(f, "%lf", &load) != 1) load = 0;
        fclose(f);
    }
    utsname u{};
    uname(&u);
    return fmt("%s, %ld cores, Linux %s, Qt %s, built with %s; load average %.1f at the end", cpu.c_str(),
               sysconf(_SC_NPROCESSORS_ONLN), u.release, qVersion(), KV_BUILD_INFO, load);
}

// The goal each figure is held to, by the start of its name: a bound on the ratio,
// or what bounds it. Empty: reported only.
struct Goal {
    const char* figure;
    double most;       // the ratio's goal; 0: none
    const char* text;  // beside it
};
const Goal goals[] = {
    {"state check", 1.10, "<= 1.10"},
    {"idle window, a tool started", 1.10, "<= 1.10"},
    {"idle window, the real fastboot", 1.20, "<= 1.2"},
    {"Run of", 1.05, "<= 1.05"},
    {"upload of 256 KiB, kvboot run: first to last", 1.02, "<= 1.02"},
    {"upload of 256 KiB, kvboot run with the board's", 1.02, "<= 1.02"},
    {"upload of 256 KiB, kvboot run without", 1.02, "<= 1.02"},
    {"1 board", 0, "= 1 (the bound)"},
    {"2 boards", 0, "between 1 and 2"},
    {"4 boards", 0, "between 1 and 4"},
    {"8 boards", 0, "between 1 and 8"},
};

const Goal* goal_for(const std::string& figure) {
    for (const Goal& g : goals)
        if (figure.rfind(g.figure, 0) == 0) return &g;
    return nullptr;
}

// From the range alone: met when all of it is within the goal, NOT met when none
// of it is, undecided otherwise. The median does not decide.
std::string goal_of(const Row& r) {
    const Goal* g = goal_for(r.figure);
    if (!g) return "";
    if (g->most <= 0 || r.ratio <= 0) return g->text;
    if (r.range.rounds == 0) return fmt("%s, undecided (no range)", g->text);
    const char* verdict = r.range.high <= g->most ? "met" : r.range.low > g->most ? "NOT met" : "undecided";
    return fmt("%s, %s", g->text, verdict);
}

}  // namespace

double goal_margin(const std::string& figure) {
    const Goal* g = goal_for(figure);
    return g && g->most > 0 ? g->most - 1 : 0;
}

namespace {

void print_table() {
    // The widths start at the lengths of the headings and grow to the longest cell, so the columns
    // line up as plain text too.
    size_t w1 = 6, w2 = 4, w3 = 9, w4 = 4;
    for (const Row& r : table) {
        w1 = std::max(w1, r.figure.size());
        w2 = std::max(w2, r.ours.size());
        w3 = std::max(w3, r.reference.size());
        w4 = std::max(w4, goal_of(r).size());
    }
    printf("\nMachine: %s\n\n", machine().c_str());
    printf("| %-*s | %-*s | %-*s | %-5s | %-*s |\n", int(w1), "Figure", int(w2), "Ours", int(w3), "Reference", "Ratio",
           int(w4), "Goal");
    printf("|%s|%s|%s|-------|%s|\n", std::string(w1 + 2, '-').c_str(), std::string(w2 + 2, '-').c_str(),
           std::string(w3 + 2, '-').c_str(), std::string(w4 + 2, '-').c_str());
    for (const Row& r : table)
        printf("| %-*s | %-*s | %-*s | %5s | %-*s |\n", int(w1), r.figure.c_str(), int(w2), r.ours.c_str(), int(w3),
               r.reference.c_str(), r.ratio > 0 ? fmt("%.2f", r.ratio).c_str() : "-", int(w4), goal_of(r).c_str());
    fflush(stdout);
}

}  // namespace

}  // namespace kvbench

int main(int argc, char** argv) {
    using namespace kvbench;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (bool again = true; again;) {
        again = false;
        if (!args.empty() && args[0] == "--quick") {
            quick = true;
            args.erase(args.begin());
            again = true;
        } else if (args.size() >= 2 && args[0] == "--display") {
            char* end = nullptr;
            x_display = int(strtol(args[1].c_str(), &end, 10));
            if (args[1].empty() || *end || x_display < 0) {
                fprintf(stderr, "kv_bench: --display takes a display number, not %s\n", args[1].c_str());
                return 2;
            }
            args.erase(args.begin(), args.begin() + 2);
            again = true;
        }
    }
    if (args.size() >= 2 && args[0] == "--child") {
        const auto c = children().find(args[1]);
        if (c == children().end()) {
            fprintf(stderr, "kv_bench: no child mode %s\n", args[1].c_str());
            return 2;
        }
        return c->second(std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if (!qEnvironmentVariableIsSet("UMOCKDEV_DIR") && !qEnvironmentVariableIsSet("LD_PRELOAD"))
        fprintf(stderr, "bench: run me under umockdev-wrapper, or the virtual board cannot be seen\n");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A check looks fastboot up on PATH, one call per entry up to the tool's: a user's
    // PATH as Debian sets it, not the shell's of whoever runs the benchmark (one of 13
    // entries with /usr/bin the 11th took the idle window's ratio from 1.4 to 1.56).
    qputenv("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games");
    QApplication app(argc, argv);
    for (const auto& [order, f] : figures()) {
        if (!args.empty() && std::find(args.begin(), args.end(), f.name) == args.end()) continue;
        fprintf(stderr, "bench: %s...\n", f.name.c_str());
        try {
            f.run();
        } catch (const std::exception& e) {
            fprintf(stderr, "bench: %s could not be measured: %s\n", f.name.c_str(), e.what());
            add_row({f.name, "not measured", e.what(), 0});
            ++failures;
        }
    }
    print_table();
    return failures ? 1 : 0;
}

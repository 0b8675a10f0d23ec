// The benchmarks: each figure beside a reference measured in the same run, printed
// as a table. Figures only: nothing here passes or fails on time.
//
// Runs under umockdev-wrapper: the board is the virtual one, the tools are scripts
// that exit at once, so that the figures are the program's own costs.
//
//   kv_bench [--quick]         all figures (--quick: small sizes, for a smoke test)
//   kv_bench --paint KIND ICON internal: a start-up child; KIND is window or bare
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTimer>

#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/flash.h"
#include "board/tools.h"
#include "bootrom/usb.h"
#include "tests/support/virtual_board.h"
#include "ui/window.h"

// Times an action of the program and a bare equivalent in the same run, then prints both with
// their ratio. main() hands the figure functions to run_figure() one after another; they append to
// the shared `rows`, which print_table() reads at the end. The start-up figure starts this same
// executable again with --paint, and that child leaves main() through paint_child() before a
// figure is set up. The tool scripts and the X server are objects that undo their work when they
// go out of scope, so they have to outlive the measurements that use them.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv::Bytes;
using kv::vboard::Bl2Request;
using kv::vboard::WireEntry;
namespace vb = kv::vboard;

// Set once in main() before the first figure; the figures read it to choose their sizes and
// numbers of runs.
bool quick = false;

// Declared apart from its definition to carry the attribute: the compiler then checks the values,
// from parameter 2 on, against the format in parameter 1.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // vsnprintf ends the text inside the buffer, so a result longer than 511 characters is cut
    // there.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User + system time of this process and of its reaped children, in seconds.
double cpu_seconds() {
    // The total only grows, so callers take the difference of two readings around the work they
    // measure.
    double s = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage ru{};
        getrusage(who, &ru);
        s += double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return s;
}

// Takes its own copy, because sorting reorders it. An odd count gives the middle value ({3, 1, 2}
// gives 2), an even count the mean of the middle two ({1, 2, 3, 10} gives 2.5), an empty list 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Short times keep two decimals: 0.01234 s prints as 12.34 ms, 0.25 s as 250 ms.
std::string ms(double s) { return fmt(s < 0.1 ? "%.2f ms" : "%.0f ms", s * 1000); }
std::string mib(double bytes) { return fmt("%.1f MiB", bytes / (1024.0 * 1024.0)); }

// One line of the table, with its measurements already turned into text; the ratio stays a number
// until print_table().
struct Row {
    std::string figure, ours, reference;
    double ratio = 0;  // ours / reference; 0: none
};
std::vector<Row> rows;
int failures = 0;

// A figure that throws still gets a row, with the reason in the reference column, and the figures
// after it still run. Rows it added before the throw stay in the table. The failure count decides
// main()'s exit status.
void run_figure(const char* name, const std::function<void()>& f) {
    fprintf(stderr, "bench: %s...\n", name);
    try {
        f();
    } catch (const std::exception& e) {
        fprintf(stderr, "bench: %s could not be measured: %s\n", name, e.what());
        rows.push_back({name, "not measured", e.what(), 0});
        ++failures;
    }
}

// Test data that can be told apart by position. Since 7 is odd, i * 7 takes 256 different low
// bytes before it repeats, and i >> 11 shifts the sequence by one every 2 KiB: byte 0 is 0, byte
// 2048 is 14336 + 1, which is 1 in its low byte. The pattern as a whole repeats after 512 KiB.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + (i >> 11));
    return b;
}

// The path is good only while `dir` lives, as QTemporaryDir deletes its content when destroyed. A
// short write throws, so that no figure is taken on a truncated image.
QString write_image(const QTemporaryDir& dir, const Bytes& image) {
    const QString path = dir.path() + "/image.bin";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size())) != qint64(image.size()))
        throw std::runtime_error("cannot write " + path.toStdString());
    // The file is closed as f goes out of scope, so the caller gets the path of a file written out
    // in full.
    return path;
}

// BL2 asks for everything after the first 64 KiB in pieces of `chunk` bytes.
std::vector<Bl2Request> whole_image(size_t size, uint32_t chunk) {
    // With 2 MiB and 1 MiB pieces this gives two requests, at offsets 65536 and 1114112; the next,
    // 2162688, is past the size. The last piece keeps its full length even where it reaches beyond
    // the image. An image of 64 KiB or less gives an empty script.
    std::vector<Bl2Request> s;
    for (size_t off = 65536; off < size; off += chunk) s.push_back({chunk, uint32_t(off)});
    return s;
}

// ---- tools that exit at once ----

struct QuickTools {
    QTemporaryDir dir;
    // Read as the members are initialised, before the constructor's body puts the scripts'
    // directory in front.
    QByteArray saved_path = qgetenv("PATH");

    QuickTools() {
        write("fastboot", "#!/bin/sh\nexit 0\n");
        // Counts its runs: one per state check that gets that far.
        write("lsusb", "#!/bin/sh\necho >> \"${0%/*}/.lsusb.calls\"\nexit 0\n");
        // In front of the old PATH, so that a search by name finds these scripts before installed
        // tools, while sh and the rest can still be found.
        qputenv("PATH", (dir.path() + ":" + QString::fromLocal8Bit(saved_path)).toLocal8Bit());
    }
    ~QuickTools() { qputenv("PATH", saved_path); }
    void write(const char* name, const QByteArray& body) {
        QFile f(dir.path() + "/" + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size()) throw std::runtime_error("cannot write a tool");
        // The owner's execute bit is what lets the script be started as a program.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString path(const char* name) const { return dir.path() + "/" + name; }
    // The script's echo adds one newline a run, so counting newlines counts runs. Before the first
    // run the file does not exist, which gives 0. Callers subtract an earlier count to get the
    // runs of one period.
    int lsusb_calls() const {
        QFile f(dir.path() + "/.lsusb.calls");
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    }
};

// Starts a program with stdin from /dev/null and stdout (and stderr, if asked) into
// a pipe that is read to its end, and waits for it: the bare cost of a tool run.
int spawn_and_wait(const std::vector<std::string>& argv, rusage* usage = nullptr, std::string* out = nullptr,
                   const std::vector<std::string>& extra_env = {}) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copy made on descriptor 1
    // below does not inherit the flag and is the one it writes to.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which have to stay unchanged until the spawn.
    // posix_spawn takes char* for historical reasons of the C interface, hence the cast.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    // No PATH search is made here: argv[0] has to be a path to the program.
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the reading starts, or the pipe would never report
    // its end and the loop below would wait for ever.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    }
    char buf[4096];
    // Read even when the caller wants no output: a child that fills the pipe would otherwise
    // block, and the wait after it would not return. The loop ends when the last holder of the
    // write end has closed it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        if (out) out->append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, where RUSAGE_CHILDREN gives a sum over the reaped
    // ones. It also reaps the child, which is what makes its time show in cpu_seconds().
    wait4(pid, &st, 0, &ru);
    if (usage) *usage = ru;
    // A killed child gives 128 plus the signal, as a shell reports it: SIGTERM, 15, gives 143.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// ---- 1. upload ----

void upload() {
    // Rounds and size go together: 2 MiB once for the smoke test, else 16 MiB three times with the
    // median shown.
    const size_t size = quick ? 2u << 20 : 16u << 20;
    const Bytes image = pattern(size);
    const auto script = whole_image(size, 1u << 20);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    const int runs = quick ? 1 : 3;

    std::vector<double> ours, bare;
    for (int r = 0; r < runs; ++r) {
        std::vector<WireEntry> log;
        {
            // This board lives in a scope of its own, so that it is gone before the bare loop's
            // board is added; only the copied wire log outlasts it.
            vb::VirtualBoard board;
            board.add();
            board.set_bl2(image, script);
            kv::board::FlashOptions options;
            // The pause option is zero, as KVBOOT_BL2_PAUSE_MS is in memory(), to keep waiting out
            // of the figure.
            options.pause = 0ms;
            const auto t0 = Clock::now();
            kv::board::aml_flash(path, [](const QString&) {}, options);
            ours.push_back(seconds_since(t0));
            // Checked after the clock has stopped. An upload that did not boot the board throws,
            // so its time never reaches the median.
            if (!board.booted()) throw std::runtime_error("the board did not boot: " + board.error());
            log = board.wire();
        }
        // The same transfers, byte for byte, from a bare loop of libusb calls.
        vb::VirtualBoard board;
        board.add();
        // A fresh board with the same image and script, so that the recorded transfers meet the
        // same requests again.
        board.set_bl2(image, script);
        libusb_context* ctx = nullptr;
        if (libusb_init(&ctx) != 0) throw std::runtime_error("libusb_init failed");
        libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1b8e, 0xc003);
        if (!h) {
            libusb_exit(ctx);
            throw std::runtime_error("the board is not there for the bare loop");
        }
        // The clock starts after libusb is set up and the device is open, and stops after the
        // interface is released; the aml_flash time above covers that whole call.
        const auto t0 = Clock::now();
        libusb_claim_interface(h, 0);
        // Shared by the bulk reads, whose data is thrown away. It holds 128 KiB, so a recorded
        // read must not ask for more than that.
        Bytes buf(1 << 17);
        int failed = 0;
        for (const WireEntry& e : log) {
            int rc = 0, n = 0;
            if (e.kind == WireEntry::Kind::Control) {
                // A control read needs an empty buffer of wLength bytes to be filled; a control
                // write sends the recorded bytes.
                Bytes data = e.in() ? Bytes(e.wLength) : e.data;
                rc = libusb_control_transfer(h, e.bmRequestType, e.bRequest, e.wValue, e.wIndex, data.data(),
                                             e.wLength, 3000);
            } else if (e.kind == WireEntry::Kind::Bulk) {
                if (e.in())
                    rc = libusb_bulk_transfer(h, e.endpoint, buf.data(), int(e.asked), &n, 1000);
                else
                    rc = libusb_bulk_transfer(h, e.endpoint, const_cast<uint8_t*>(e.data.data()), int(e.data.size()),
                                              &n, 1000);
            }
            // Failures are counted and the replay goes on. Log entries that are neither control
            // nor bulk leave rc at 0 and are passed over.
            if (rc < 0) ++failed;
        }
        libusb_release_interface(h, 0);
        bare.push_back(seconds_since(t0));
        libusb_close(h);
        libusb_exit(ctx);
        // Both conditions matter: a replay with a failed transfer, or one that left the board
        // unbooted, did not do the same work and is no reference.
        if (failed || !board.booted()) throw std::runtime_error("the bare loop did not boot the board");
    }
    // As an example, 16 MiB in a median of 2 s shows as 8.0 MiB/s, and a bare median of 1.6 s
    // beside it gives a ratio of 1.25.
    const double o = median(ours), b = median(bare);
    rows.push_back({fmt("upload of %s, aml_flash", mib(double(size)).c_str()),
                    fmt("%.3f s (%.1f MiB/s)", o, double(size) / o / 1048576.0),
                    fmt("bare libusb loop, same transfers: %.3f s", b), o / b});
}

// ---- 2. state check and the idle window ----

std::unique_ptr<kv::ui::Window> make_window() {
    // Builds the window with the same calls in the same order as the "window" branch of
    // paint_child(). It stops before check_ready(), so that the caller decides when the first
    // check falls.
    auto w = std::make_unique<kv::ui::Window>(QStringLiteral(KV_SOURCE_DIR "/packaging/kelmo.png"));
    w->title(QStringLiteral("KV USB Boot Helper V1.0.0"));
    w->align_center(810, 640);
    w->create_widget();
    w->grid_widget();
    return w;
}

// Takes wall and CPU time of repeated checks, then of the same work done bare, and last lets a new
// window run in the event loop. The bare CPU cost from the first part is the reference for the
// last part too.
void state_check() {
    vb::VirtualBoard board;
    board.add();  // the boot ROM: the check then asks both tools
    QuickTools tools;
    auto w = make_window();
    const int n = quick ? 10 : 100;

    w->check_ready();  // warm: libusb's context, the first tool start
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) w->check_ready();
    const double wall = seconds_since(t0) / n, cpu = (cpu_seconds() - cpu0) / n;
    // A check that missed the board could have skipped a tool and looked cheaper, so the label has
    // to show the expected state before the time is used.
    if (w->label3->text() != QStringLiteral("Maskrom mode"))
        throw std::runtime_error("the check did not find the board: " + w->label3->text().toStdString());

    // The bare cost: the same two tools started and waited for, one enumeration.
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) throw std::runtime_error("libusb_init failed");
    // The context is made once outside, as the warm-up check keeps context creation out of the
    // program's own time.
    auto bare_check = [&] {
        spawn_and_wait({tools.path("fastboot").toStdString(), "devices"});
        spawn_and_wait({tools.path("lsusb").toStdString()});
        libusb_device** list = nullptr;
        libusb_get_device_list(ctx, &list);
        // The 1 also drops the reference held on each listed device; without it the devices would
        // pile up over the rounds.
        libusb_free_device_list(list, 1);
    };
    // One unmeasured round, matching the warm-up before the program's own loop.
    bare_check();
    cpu0 = cpu_seconds();
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) bare_check();
    const double bare_wall = seconds_since(t0) / n, bare_cpu = (cpu_seconds() - cpu0) / n;
    libusb_exit(ctx);

    rows.push_back({"state check, wall per check", ms(wall), "bare: 2 tool starts + 1 enumeration: " + ms(bare_wall),
                    wall / bare_wall});
    rows.push_back({"state check, CPU per check", ms(cpu), "bare: " + ms(bare_cpu), cpu / bare_cpu});

    // The window left alone, as the program leaves it: one check at start, then its
    // chain re-arms itself 100 ms after each check.
    w.reset();
    w = make_window();
    const double idle = quick ? 1.0 : 5.0;
    // Taken before the first check, so the difference below leaves out the runs of the first part.
    const int calls0 = tools.lsusb_calls();
    cpu0 = cpu_seconds();
    t0 = Clock::now();
    w->check_ready();
    w->master->show();
    QTimer::singleShot(int(idle * 1000), [] { QCoreApplication::quit(); });
    QApplication::exec();
    // The time really spent is used, not the nominal 1 or 5 s, since the loop may end late.
    const double span = seconds_since(t0);
    const double idle_cpu = (cpu_seconds() - cpu0) / span;
    // lsusb runs stand for checks: 40 runs in 5 s are 8 checks per second. At a bare cost of 3 ms
    // that allows 24 ms/s, and a window using 30 ms/s would get the ratio 1.25.
    const double checks = (tools.lsusb_calls() - calls0) / span;
    rows.push_back({"idle window, CPU per second", fmt("%.1f ms/s (%.1f checks/s)", idle_cpu * 1000, checks),
                    fmt("bare probes at that rate: %.1f ms/s", bare_cpu * checks * 1000), idle_cpu / (bare_cpu * checks)});
}

// ---- 3. memory of kvboot run ----

void memory() {
#ifndef KVBOOT_PATH
    // run_figure() turns this into a "not measured" row, so such a build ends with status 1.
    throw std::runtime_error("kvboot is not part of this build");
#else
    const size_t size = quick ? 4u << 20 : 32u << 20;
    const Bytes image = pattern(size);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    vb::VirtualBoard board;
    board.add();
    board.set_bl2(image, whole_image(size, 1u << 20));
    // GNU time forks kvboot from its own small process: a child started straight
    // from this big one would count this one's memory as its own high-water mark.
    const QString rss_file = dir.path() + "/rss";
    auto peak_of = [&](std::vector<std::string> cmd) {
        // Five words go in front, which makes cmd[5] the program's own path in the error text
        // below. -o sends the figure to a file and keeps it apart from the program's output.
        cmd.insert(cmd.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_file.toStdString()});
        std::string out;
        const int st = spawn_and_wait(cmd, nullptr, &out, {"KVBOOT_BL2_PAUSE_MS=0"});
        QFile f(rss_file);
        bool ok = false;
        // %M is in KiB, hence the factor 1024 on return. A missing or unreadable number leaves ok
        // false and is reported as a failure, not as 0 bytes.
        const double kib = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toDouble(&ok) : 0;
        if (st != 0 || !ok) throw std::runtime_error(fmt("%s ended with %d: %s", cmd[5].c_str(), st, out.c_str()));
        return kib * 1024;
    };
    const double peak = peak_of({KVBOOT_PATH, "run", path.toStdString()});
    // Has to come before the --help run is used: a peak counts only if the upload went through to
    // the boot.
    if (!board.booted()) throw std::runtime_error("kvboot run did not boot the board: " + board.error());
    // The program's footprint with no image to handle, printed beside the peak but left out of the
    // ratio. A 48 MiB peak for a 32 MiB image gives 1.50.
    const double base = peak_of({KVBOOT_PATH, "--help"});
    rows.push_back({fmt("kvboot run of a %s image, peak RSS", mib(double(size)).c_str()),
                    fmt("%s (kvboot --help: %s)", mib(peak).c_str(), mib(base).c_str()),
                    "the image: " + mib(double(size)), peak / double(size)});
#endif
}

// ---- 4. start-up under Xvfb ----

// The child: builds its window, reports the first paint of the top-level widget on
// standard output and ends.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        // Later paints are ignored, so the report is printed once and quit is asked for once.
        if (e->type() == QEvent::Paint && !done_) {
            done_ = true;
            printf("painted\n");
            // Standard output is a pipe here and would otherwise hold the text back in its buffer.
            fflush(stdout);
            // The zero timer lets this paint event finish first. The base class's result is
            // returned below, so the widget still gets the event and paints.
            QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        }
        return QObject::eventFilter(o, e);
    }

private:
    bool done_ = false;
};

int paint_child(const char* kind, const char* icon) {
    int argc = 1;
    // QApplication keeps a reference to argc and uses argv while it lives, so both are locals that
    // outlast it.
    char name[] = "kv_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // Declared before the widgets it watches, so it is destroyed after them.
    FirstPaint watch;
    // A limit of 20 s: a child that never paints ends with status 1, and time_to_paint() throws
    // instead of waiting for ever.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
    if (strcmp(kind, "window") == 0) {
        // As the program's main() does it.
        kv::board::set_basedir(QCoreApplication::applicationDirPath());
        kv::ui::Window window{QString::fromLocal8Bit(icon)};
        window.title(QStringLiteral("KV USB Boot Helper V1.0.0"));
        window.align_center(810, 640);
        window.create_widget();
        window.grid_widget();
        window.check_ready();
        // Installed before the event loop runs, or the first paint could pass unseen.
        window.master->installEventFilter(&watch);
        return window.mainloop();
    }
    // The same widgets in the same grid, with nothing of ours behind them.
    QWidget top;
    top.setWindowTitle(QStringLiteral("KV USB Boot Helper V1.0.0"));
    auto* grid = new QGridLayout(&top);
    auto* frame = new QGroupBox(QStringLiteral("Vesk"));
    // Adding to a layout that is set on a widget gives that widget the ownership, so `top` deletes
    // the whole tree when it goes out of scope.
    grid->addWidget(frame, 0, 0);
    auto* g = new QGridLayout(frame);
    g->addWidget(new QLabel(QStringLiteral("No selected file")), 2, 0, 1, 4);
    g->addWidget(new QPushButton(QStringLiteral("Select")), 2, 4);
    g->addWidget(new QLabel, 4, 0, 1, 6);
    g->addWidget(new QLabel(QStringLiteral("Not detected")), 10, 0, 1, 4);
    g->addWidget(new QPushButton(QStringLiteral(" Run  ")), 10, 4);
    g->addWidget(new QPushButton(QStringLiteral("Erase")), 10, 5);
    g->addWidget(new QPlainTextEdit, 14, 0, 1, 6);
    g->addWidget(new QScrollBar(Qt::Vertical), 14, 6);
    g->addWidget(new QLabel, 16, 0, 1, 6);
    top.resize(810, 640);
    top.installEventFilter(&watch);
    top.show();
    return QApplication::exec();
}

// Xvfb picks a free display itself and writes its number to descriptor 3; the constructor waits
// for that line, so a finished object means a server that is ready to be named in DISPLAY.
struct Xvfb {
    pid_t pid = 0;
    int display = -1;

    Xvfb() {
        int fds[2];
        // Plain pipe, without close-on-exec: should the write end already be descriptor 3, dup2
        // onto itself would leave such a flag set.
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-ac",
                              nullptr};
        const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error(std::string("cannot start Xvfb (Debian package xvfb): ") + strerror(rc));
        }
        std::string got;
        pollfd p{fds[0], POLLIN, 0};
        char buf[32];
        // The number may come in pieces, so reading goes on to the newline that ends it. End of
        // file, an error or 10 s of silence also end the loop, and the test below tells these
        // apart from success.
        while (got.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        close(fds[0]);
        if (got.find('\n') == std::string::npos) {
            // A constructor that throws gets no destructor call, so the server has to be stopped
            // here.
            stop();
            throw std::runtime_error("Xvfb did not report its display within 10 s");
        }
        // stoi stops at the newline: "99\n" gives 99.
        display = std::stoi(got);
    }
    ~Xvfb() { stop(); }
    void stop() {
        // Zeroing pid below makes a second call harmless; a kill with pid 0 would signal this
        // program's own process group.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
};

// Wall time from the start of the child to its report of the first paint.
double time_to_paint(const char* kind, const Xvfb& x) {
    // The child is this executable, started again with --paint.
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string icon = KV_SOURCE_DIR "/packaging/kelmo.png";
    const auto t0 = Clock::now();
    std::string out;
    const int st = spawn_and_wait({self, "--paint", kind, icon}, nullptr, &out,
                                  {fmt("DISPLAY=:%d", x.display), "QT_QPA_PLATFORM=xcb"});
    // Taken after the child has been waited for, so its exit is included, for both kinds alike.
    const double t = seconds_since(t0);
    if (st != 0 || out.find("painted") == std::string::npos)
        throw std::runtime_error(fmt("the %s child ended with %d without painting", kind, st));
    return t;
}

// The two kinds take turns within a round, so that a change in the machine's speed touches both
// lists. The median of 7 rounds keeps single slow starts out of the figure.
void startup() {
    vb::VirtualBoard board;  // an empty bus for the first check
    QuickTools tools;
    Xvfb x;
    std::vector<double> ours, bare;
    const int runs = quick ? 1 : 7;
    for (int r = 0; r < runs; ++r) {
        ours.push_back(time_to_paint("window", x));
        bare.push_back(time_to_paint("bare", x));
    }
    const double o = median(ours), b = median(bare);
    rows.push_back({"start-up to the first paint (Xvfb)", ms(o), "bare Qt window, same widgets: " + ms(b), o / b});
}

// ---- 5. the log ----

// What the Run's line consumer does with a line: Window::write, scroll_to_end and the
// event processing, on the real window's log (write itself is private to Window).
void append_line(kv::ui::Window& w, const QString& line) {
    QTextCursor end(w.text1->document());
    end.movePosition(QTextCursor::End);
    end.insertText(line + QLatin1Char('\n'));
    QScrollBar* bar = w.text1->verticalScrollBar();
    // The maximum is read after the insertion, so the bar goes to the new end and not to the
    // previous one.
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
}

void log_append() {
    vb::VirtualBoard board;
    QuickTools tools;
    auto w = make_window();
    w->master->show();
    const int n = quick ? 50 : 500;
    const int big = quick ? 10000 : 100000;
    // Fills the log anew and returns the mean time of n appends. The log grows by n lines
    // meanwhile, so "1 line" means the size at the start.
    auto per_line = [&](int lines) {
        QStringList text;
        for (int i = 0; i < lines; ++i) text << QStringLiteral("AMLC dataSize=16384, offset=%1, seq=%2...").arg(i).arg(i % 256);
        w->text1->setPlainText(text.join('\n') + '\n');
        // Handles the events queued by the fill before the clock starts, so they are not charged
        // to the first append.
        QCoreApplication::processEvents();
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) append_line(*w, QStringLiteral("[DONE]"));
        return seconds_since(t0) / n;
    };
    const double one = per_line(1);
    const double many = per_line(big);
    // A ratio near 1 means that the cost of a line does not grow with the length of the log.
    rows.push_back({fmt("log: appending a line at %d lines", big), ms(many), "at 1 line: " + ms(one), many / one});
}

// ---- the table ----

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
    utsname u{};
    uname(&u);
    return fmt("%s, %ld cores, Linux %s, Qt %s, built with %s", cpu.c_str(), sysconf(_SC_NPROCESSORS_ONLN), u.release,
               qVersion(), KV_BUILD_INFO);
}

void print_table() {
    // The starting widths are the lengths of the headings, so a column is never narrower than its
    // title. The ratio column is fixed at 5, and its rule is 7 dashes, for the space on either
    // side.
    size_t w1 = 6, w2 = 4, w3 = 9;
    for (const Row& r : rows) {
        w1 = std::max(w1, r.figure.size());
        w2 = std::max(w2, r.ours.size());
        w3 = std::max(w3, r.reference.size());
    }
    printf("\nMachine: %s\n\n", machine().c_str());
    printf("| %-*s | %-*s | %-*s | %-5s |\n", int(w1), "Figure", int(w2), "Ours", int(w3), "Reference", "Ratio");
    printf("|%s|%s|%s|-------|\n", std::string(w1 + 2, '-').c_str(), std::string(w2 + 2, '-').c_str(),
           std::string(w3 + 2, '-').c_str());
    for (const Row& r : rows)
        printf("| %-*s | %-*s | %-*s | %5s |\n", int(w1), r.figure.c_str(), int(w2), r.ours.c_str(), int(w3),
               r.reference.c_str(), r.ratio > 0 ? fmt("%.2f", r.ratio).c_str() : "-");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: the child makes its own QApplication, and a second one in the process is
    // not allowed.
    if (argc == 4 && strcmp(argv[1], "--paint") == 0) return paint_child(argv[2], argv[3]);
    quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    if (!qEnvironmentVariableIsSet("UMOCKDEV_DIR") && !qEnvironmentVariableIsSet("LD_PRELOAD"))
        fprintf(stderr, "bench: run me under umockdev-wrapper, or the virtual board cannot be seen\n");
    // Set before QApplication is made, as the platform is chosen then; the figures' windows in
    // this process need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    run_figure("upload", upload);
    run_figure("state check", state_check);
    run_figure("memory", memory);
    run_figure("start-up", startup);
    run_figure("log", log_append);
    print_table();
    // The status tells whether the figures could be measured, not how good they are.
    return failures ? 1 : 0;
}

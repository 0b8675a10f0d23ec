// kv-vboard-host: the virtual board outside the tests, for trying the window or kvboot
// without hardware. It puts one board on an emulated bus, runs a command as its child
// (which inherits the bus through the environment), and says on standard error, once
// the command has ended, what the board went through: whether it booted, which
// fastboot commands it received, in which mode it ended.
//
//   umockdev-wrapper kv-vboard-host [--image FILE | --out DIR] [--mode MODE]
//                                   [--after-boot END] [--bystander] [--boards N]
//                                   [--hold-identity MS] [--restart-ms MS] [--pcap FILE]
//                                   [--replay FILE] [--timeout SECONDS] -- COMMAND [ARGS...]
//
// The board's ioctl handler runs on umockdev's own worker thread, which has a private
// GLib main context: this thread only has to keep the board alive, and waits for
// signals meanwhile.
//
// A stop signal sent to the host is passed on to the command; one from the terminal
// (Ctrl+C) has reached the command already, as every process of the terminal's
// foreground group, and is not passed on again.
//
// The command and everything it starts get a uevent socket each (uevent_names.cpp,
// preloaded ahead of umockdev), so that two programs listening at once both see the
// boards come and go.
//
// Exit status: the command's (128 + N when it was killed by signal N); otherwise, as
// timeout(1) has it, 124 the command ran past --timeout, 125 the host itself failed,
// 126 the command could not be started, 127 it was not found; with --replay, 123 when
// the command did not do what the capture says.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootrom/usb.h"
#include "tests/support/capture.h"
#include "tests/support/replay.h"
#include "tests/support/virtual_board.h"

extern char** environ;

namespace {

using kv::Bytes;
using namespace kv::vboard;

constexpr int EXIT_REPLAY_DIFFERS = 123, EXIT_TIMED_OUT = 124, EXIT_HOST_FAILED = 125, EXIT_CANNOT_RUN = 126,
              EXIT_NOT_FOUND = 127;

// The boot ROM takes this much of the image; BL2 asks for the rest, at most this much
// at a time.
constexpr size_t FIRST_PART = 65536;
constexpr uint32_t PIECE = 65536;

// How long a command may take to end once asked to, before it is killed.
constexpr int GRACE_SECONDS = 10;

const char* const USAGE =
    "usage: umockdev-wrapper kv-vboard-host [--image FILE | --out DIR] [--mode MODE]\n"
    "                                       [--after-boot END] [--bystander] [--boards N]\n"
    "                                       [--hold-identity MS] [--restart-ms MS] [--pcap FILE]\n"
    "                                       [--replay FILE] [--timeout SECONDS] -- COMMAND [ARGS...]\n"
    "\n"
    "Puts a virtual board on an emulated USB bus (bus 201), runs COMMAND on it, and says\n"
    "on standard error, once COMMAND has ended, what the board went through.\n"
    "\n"
    "  --image FILE       the image BL2 expects (more than 65536 bytes), of every board\n"
    "                     with --boards; without it a sample demo-image.bin is written\n"
    "  --out DIR          where the sample goes (default: the current folder); with\n"
    "                     --replay, where replay-image.bin goes: the image that the\n"
    "                     capture's host sent\n"
    "  --mode MODE        how the board starts: maskrom (default), usbdisk or fastboot\n"
    "  --after-boot END   what the board does once BL2 has been served to its end:\n"
    "                     fastboot (default: it comes back in fastboot mode), maskrom\n"
    "                     (stays in the boot ROM), gone, or usbdisk. In fastboot mode,\n"
    "                     \"reboot\" brings it back in Maskrom mode once its boot-loader\n"
    "                     is erased, else in fastboot mode again\n"
    "  --bystander        also put an unrelated fastboot device on the bus, ahead of the\n"
    "                     board (2717:ff48, serial ZY22BYSTND), and report what it got\n"
    "  --boards N         N boards in Maskrom mode (1 to 8), at ports 201-1 to 201-N, each\n"
    "                     with a sample image of its own, demo-image-K.bin, that only it\n"
    "                     boots, or all with the one of --image; told for each board at\n"
    "                     the end\n"
    "  --hold-identity MS each board answers its first identity request MS ms late (1 to\n"
    "                     2000, below the 3000 ms a host gives it): a boot can be stopped\n"
    "                     while its program holds the board, before anything has changed\n"
    "  --restart-ms MS    each board comes back MS ms after it has left the bus, at the\n"
    "                     end of its boot or at fastboot's reboot (1 to 60000; default\n"
    "                     200): a board that is slow to re-enumerate\n"
    "  --pcap FILE        write every transfer the board sees to FILE, a usbmon capture\n"
    "                     that Wireshark and tshark open\n"
    "  --replay FILE      the board answers as the usbmon capture FILE says, and checks\n"
    "                     that COMMAND sends what the capture's host sent\n"
    "  --timeout SECONDS  stop COMMAND after this long (default: wait until it ends)\n"
    "\n"
    "The files of --image, --replay and --pcap are regular files (or, for --pcap, new\n"
    "ones): a FIFO or a device is refused before it is opened.\n"
    "\n"
    "A stop signal sent to the host is passed on to COMMAND; a terminal's Ctrl+C reaches\n"
    "COMMAND directly and is not passed on a second time.\n"
    "\n"
    "Exit status: COMMAND's; 123 it did not do what the --replay capture says, 124 it\n"
    "ran past --timeout, 125 the host failed, 126 COMMAND could not be started, 127 it\n"
    "was not found.\n";

struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errno_text(const std::string& what, int err = errno) { return what + ": " + strerror(err); }

enum class Mode { Maskrom, UsbDisk, Fastboot };

struct Options {
    std::optional<std::string> image;
    std::string out = ".";
    bool out_given = false;
    Mode mode = Mode::Maskrom;
    std::optional<std::string> pcap;
    std::optional<std::string> replay;
    DeviceSpec::AfterBoot after_boot = DeviceSpec::AfterBoot::Fastboot;
    bool bystander = false;
    int boards = 1;
    std::optional<int> hold_identity;  // ms
    std::optional<int> restart;        // ms
    std::optional<int> timeout;      // seconds
    std::vector<std::string> command;
};

[[noreturn]] void usage_error(const std::string& msg) {
    fprintf(stderr, "kv-vboard-host: %s\n\n%s", msg.c_str(), USAGE);
    exit(EXIT_HOST_FAILED);
}

int whole_number(const std::string& t, const char* opt, const char* unit, long most) {
    char* end = nullptr;
    errno = 0;
    const long n = strtol(t.c_str(), &end, 10);
    if (t.empty() || *end || errno || n < 1 || n > most)
        usage_error(std::string("bad ") + opt + " \"" + t + "\" (whole " + unit + ", 1 to " + std::to_string(most) +
                    ")");
    return int(n);
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    auto value = [&](const char* opt) -> std::string {
        if (i + 1 >= argc) usage_error(std::string(opt) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help") {
            fputs(USAGE, stdout);
            exit(0);
        } else if (a == "--image") {
            o.image = value("--image");
        } else if (a == "--out") {
            o.out = value("--out");
            o.out_given = true;
        } else if (a == "--mode") {
            const std::string m = value("--mode");
            if (m == "maskrom")
                o.mode = Mode::Maskrom;
            else if (m == "usbdisk")
                o.mode = Mode::UsbDisk;
            else if (m == "fastboot")
                o.mode = Mode::Fastboot;
            else
                usage_error("unknown mode \"" + m + "\" (maskrom, usbdisk or fastboot)");
        } else if (a == "--pcap") {
            o.pcap = value("--pcap");
        } else if (a == "--replay") {
            o.replay = value("--replay");
        } else if (a == "--after-boot") {
            const std::string m = value("--after-boot");
            using A = DeviceSpec::AfterBoot;
            if (m == "fastboot")
                o.after_boot = A::Fastboot;
            else if (m == "maskrom")
                o.after_boot = A::Stay;
            else if (m == "gone")
                o.after_boot = A::Gone;
            else if (m == "usbdisk")
                o.after_boot = A::UsbDisk;
            else
                usage_error("unknown --after-boot \"" + m + "\" (fastboot, maskrom, gone or usbdisk)");
        } else if (a == "--bystander") {
            o.bystander = true;
        } else if (a == "--boards") {
            const std::string n = value("--boards");
            if (n.size() != 1 || n[0] < '1' || n[0] > '8') usage_error("bad --boards \"" + n + "\" (1 to 8)");
            o.boards = n[0] - '0';
        } else if (a == "--hold-identity") {
            o.hold_identity = whole_number(value("--hold-identity"), "--hold-identity", "ms", 2000);
        } else if (a == "--restart-ms") {
            o.restart = whole_number(value("--restart-ms"), "--restart-ms", "ms", 60000);
        } else if (a == "--timeout") {
            o.timeout = whole_number(value("--timeout"), "--timeout", "seconds", 86400);
        } else {
            usage_error("unknown option \"" + a + "\" (the command goes after --)");
        }
    }
    for (; i < argc; ++i) o.command.emplace_back(argv[i]);
    if (o.command.empty()) usage_error("no command given after --");
    if (o.image && o.out_given) usage_error("--image and --out exclude each other");
    if (o.mode != Mode::Maskrom && o.image)
        usage_error("--image is for --mode maskrom: only the boot ROM loads an image");
    if (o.boards > 1 && (o.replay || o.mode != Mode::Maskrom))
        usage_error("--boards puts boards in Maskrom mode: no --replay or --mode");
    if (o.replay && (o.image || o.mode != Mode::Maskrom))
        usage_error("--replay takes the board's answers from the capture: no --image or --mode");
    return o;
}

// ---- the files ----

// A look before the open, and one after it on what was opened: a FIFO would block
// the open (and the host takes no signal until its command runs), a device such as
// /dev/zero never ends. Returns the open file, read-only; `cannot` begins the
// message of a refusal ("cannot open the image").
int open_regular(const std::string& path, const std::string& cannot) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw HostError(errno_text(cannot + " " + path));
    if (!S_ISREG(st.st_mode)) throw HostError(cannot + " " + path + ": not a regular file");
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw HostError(errno_text(cannot + " " + path));
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw HostError(cannot + " " + path + ": not a regular file");
    }
    return fd;
}

// A capture of our own goes into a new or a regular file: not into a FIFO (the open
// would wait for a reader), a device (/dev/full takes nothing) or a folder.
void check_output(const std::string& path, const std::string& what) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw HostError("cannot write " + what + " " + path + ": not a regular file");
    // O_NONBLOCK: a FIFO put there meanwhile fails at once instead of blocking.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) throw HostError(errno_text("cannot write " + what + " " + path));
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) throw HostError("cannot write " + what + " " + path + ": not a regular file");
}

Bytes read_image(const std::string& path) {
    const int fd = open_regular(path, "cannot open the image");
    struct stat st {};
    fstat(fd, &st);
    // Refused by its size, before a byte of it is read.
    if (uint64_t(st.st_size) > UINT32_MAX) {
        close(fd);
        throw HostError(path + " is larger than 4 GiB: BL2's offsets are 32 bits");
    }
    Bytes data(size_t(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            throw HostError(errno_text("cannot read the image " + path, err));
        }
        if (n == 0) break;
        got += size_t(n);
    }
    close(fd);
    data.resize(got);
    if (data.size() <= FIRST_PART)
        throw HostError(path + " has " + std::to_string(data.size()) +
                        " bytes: the boot ROM takes the first 65536, so BL2 would have "
                        "nothing left to ask for; give an image of more than 65536 bytes");
    return data;
}

void make_dirs(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            throw HostError(errno_text("cannot make the folder " + part));
    }
}

std::string write_image(const std::string& dir, const std::string& name, const Bytes& image, const std::string& what) {
    make_dirs(dir);
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw HostError(errno_text("cannot write " + what + " " + path));
    const bool written = fwrite(image.data(), 1, image.size(), f) == image.size();
    const int err = errno;
    if (fclose(f) != 0 || !written)
        throw HostError(errno_text("cannot write " + what + " " + path, written ? errno : err));
    return path;
}

// 64 KiB for the boot ROM and 192 KiB for BL2's requests, of fixed pseudo-random bytes:
// the same sample every time, and no run of equal bytes that could hide a misplaced
// piece.
std::string write_sample(const std::string& dir, Bytes& image, int board = 0) {
    image.resize(FIRST_PART + 3 * PIECE);
    uint32_t x = 0x4B56C003 + uint32_t(board) * 0x9E3779B9u;
    for (uint8_t& b : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 24);
    }
    const std::string name = board ? "demo-image-" + std::to_string(board) + ".bin" : "demo-image.bin";
    return write_image(dir, name, image, "the sample image");
}

// The rest of the image past the boot ROM's part, in pieces of the largest size a
// request may have; the last one reaches past the end, as BL2's often does.
std::vector<Bl2Request> script_for(size_t size) {
    std::vector<Bl2Request> script;
    for (uint64_t off = FIRST_PART; off < size; off += PIECE) script.push_back({PIECE, uint32_t(off)});
    return script;
}

// ---- the command ----

const char* signal_name(int sig) {
    const char* s = sigabbrev_np(sig);
    return s ? s : "?";
}

// LD_PRELOAD with the uevent-names preload just ahead of umockdev's, whose bind it
// must see first (umockdev calls the C library's own, past every preload).
std::string with_uevent_names(const std::string& preload) {
    const size_t umockdev = preload.find("libumockdev-preload");
    const size_t at = umockdev == std::string::npos ? 0 : preload.find_last_of(": ", umockdev) + 1;
    return preload.substr(0, at) + KV_UEVENT_NAMES + ":" + preload.substr(at);
}

std::vector<std::string> command_environment() {
    std::vector<std::string> env;
    bool preload = false;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("LD_PRELOAD=", 0) == 0) {
            v = "LD_PRELOAD=" + with_uevent_names(v.substr(11));
            preload = true;
        }
        env.push_back(std::move(v));
    }
    if (!preload) env.push_back(std::string("LD_PRELOAD=") + KV_UEVENT_NAMES);
    return env;
}

// The command's pid, or the errno of a failed start.
pid_t start(const std::vector<std::string>& command, const sigset_t& blocked, int& err) {
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env = command_environment();
    std::vector<char*> envp;
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return err ? -1 : pid;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Ending {
    int status = 0;  // as from waitpid
    bool timed_out = false;
};

// Waits for the command, passing on the signals that would end the host: the board
// has to outlive the command. Once the command has been asked to end (by a signal
// passed on, or at the time-out), it has GRACE_SECONDS before it is killed.
Ending wait_for(pid_t pid, const sigset_t& wanted, std::optional<int> timeout_s) {
    Ending e;
    const double timeout_at = timeout_s ? now() + *timeout_s : 0;
    std::optional<double> kill_at;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            e.status = status;
            return e;
        }
        if (r < 0 && errno != EINTR) throw HostError(errno_text("cannot wait for the command"));

        const double t = now();
        if (kill_at && t >= *kill_at) {
            fprintf(stderr,
                    "kv-vboard-host: the command is still running %d s after it was asked "
                    "to end: killing it\n",
                    GRACE_SECONDS);
            kill(pid, SIGKILL);
            kill_at = t + GRACE_SECONDS;  // SIGKILL cannot be refused: SIGCHLD comes
            continue;
        }
        if (!kill_at && timeout_s && t >= timeout_at) {
            fprintf(stderr, "kv-vboard-host: the command did not end within %d s: stopping it\n", *timeout_s);
            e.timed_out = true;
            kill(pid, SIGTERM);
            kill_at = t + GRACE_SECONDS;
            continue;
        }

        const std::optional<double> until = kill_at ? kill_at : timeout_s ? std::optional(timeout_at) : std::nullopt;
        siginfo_t info;
        int sig;
        if (until) {
            const double left = std::max(0.0, *until - t);
            timespec ts;
            ts.tv_sec = time_t(left);
            ts.tv_nsec = long((left - double(ts.tv_sec)) * 1e9);
            sig = sigtimedwait(&wanted, &info, &ts);
        } else {
            sig = sigwaitinfo(&wanted, &info);
        }
        if (sig < 0 && errno != EAGAIN && errno != EINTR) {
            const std::string msg = errno_text("cannot wait for signals");
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            throw HostError(msg);
        }
        if (sig > 0 && sig != SIGCHLD) {
            if (kill_at) {
                fprintf(stderr, "kv-vboard-host: SIG%s again: killing the command\n", signal_name(sig));
                kill(pid, SIGKILL);
            } else {
                // A terminal's keys (Ctrl+C, Ctrl+\\) and its hang-up come from the kernel
                // to the whole foreground group, the command with us: passed on, the
                // command would get it twice, and a second stop signal ends our
                // programs at once, without their line.
                if (!(info.si_code == SI_KERNEL && getpgid(pid) == getpgrp())) kill(pid, sig);
                kill_at = now() + GRACE_SECONDS;
            }
        }
        // SIGCHLD, a time limit reached, or an interruption: the checks above decide.
    }
}

const char* mode_text(Mode m) {
    switch (m) {
        case Mode::UsbDisk: return "USB disk mode (1b8e:2200)";
        case Mode::Fastboot: return "fastboot mode (18d1:4ee0)";
        case Mode::Maskrom: break;
    }
    return "Maskrom mode (1b8e:c003)";
}

Mode host_mode(DeviceSpec::Mode m) {
    switch (m) {
        case DeviceSpec::Mode::UsbDisk: return Mode::UsbDisk;
        case DeviceSpec::Mode::Fastboot: return Mode::Fastboot;
        case DeviceSpec::Mode::BootRom: break;
    }
    return Mode::Maskrom;
}

// "7 fastboot commands: flashing unlock, ..., reboot (and 5 getvar queries)"; the
// queries the tool makes of its own accord are only counted.
std::string commands_text(const std::vector<FastbootCommand>& commands) {
    std::string list;
    size_t n = 0, queries = 0;
    for (const auto& c : commands) {
        if (c.text.rfind("getvar:", 0) == 0) {
            ++queries;
            continue;
        }
        list += (n++ ? ", " : "") + c.text;
    }
    std::string s = std::to_string(n) + (n == 1 ? " fastboot command" : " fastboot commands");
    if (n) s += ": " + list;
    if (queries) s += " (and " + std::to_string(queries) + (queries == 1 ? " getvar query)" : " getvar queries)");
    return s;
}

std::string requests(size_t n) { return std::to_string(n) + (n == 1 ? " request" : " requests"); }

// What became of the board, for the one line after the command has ended.
std::string outcome(const VirtualBoard& vb, int id, size_t script) {
    if (const unsigned n = vb.boots(id))
        return "the board booted: BL2 was served " + requests(script) + " and ended" +
               (n > 1 ? " (" + std::to_string(n) + " times)" : "");
    std::string why = vb.error(id);
    if (why.empty()) {
        const unsigned served = vb.bl2_served(id);
        if (!vb.run_word(id))
            why = "BL2 was never started (no run request reached the boot ROM)";
        else if (served < script)
            why = "BL2 was served " + std::to_string(served) + " of " + requests(script);
        else
            why = "BL2 was served all " + requests(script) +
                  ", but its closing repeat was never fetched and acknowledged";
    }
    return "the board did not boot: " + why;
}

int run(const Options& o, const sigset_t& blocked) {
    // Without the preload the testbed would be made, but nobody would see it.
    if (!dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD))
        throw HostError(
            "the emulated bus needs the umockdev preload: run it as "
            "`umockdev-wrapper kv-vboard-host ...`");
    Bytes image;
    std::string image_path;
    std::optional<Replay> replay;
    if (o.replay) {
        close(open_regular(*o.replay, "cannot read the capture"));
        replay.emplace(*o.replay);
        if (o.out_given) image_path = write_image(o.out, "replay-image.bin", replay->image(), "the capture's image");
    } else if (o.mode == Mode::Maskrom) {
        if (o.image) {
            image = read_image(*o.image);
            image_path = *o.image;
        } else {
            image_path = write_sample(o.out, image, o.boards > 1 ? 1 : 0);
        }
    }
    const std::vector<Bl2Request> script = script_for(image.size());

    // Outlives the board, whose thread writes to it.
    std::optional<PcapWriter> pcap;
    if (o.pcap) {
        check_output(*o.pcap, "the capture");
        pcap.emplace(*o.pcap);
    }
    // Made after the signals were blocked, so that umockdev's thread never takes them.
    VirtualBoard vb;
    if (pcap || replay)
        vb.tap([&pcap, &replay](const UrbEvent& e) {
            if (pcap) pcap->write(e);
            if (replay) replay->seen(e);
        });
    DeviceSpec spec = o.mode == Mode::UsbDisk ? usb_disk() : o.mode == Mode::Fastboot ? fastboot_mode() : DeviceSpec{};
    spec.after_boot = o.after_boot;
    if (o.restart) spec.restart_ms = unsigned(*o.restart);
    // Plugged in first, as a phone left on the desk would be.
    const int other = o.bystander ? vb.add(bystander()) : -1;
    if (other >= 0)
        fprintf(stderr,
                "kv-vboard-host: a bystander fastboot device (2717:ff48, serial %s) on bus %u, "
                "device %u\n",
                BYSTANDER_SERIAL, BUS, vb.devnum(other));
    const int id = vb.add(spec);
    // Boards 2 to N, each with its own sample or all with the one image.
    std::vector<int> more;
    std::vector<Bytes> more_images(size_t(o.boards - 1));
    for (int k = 2; k <= o.boards; ++k) {
        Bytes& own = more_images[size_t(k - 2)];
        std::string path = image_path;
        if (o.image)
            own = image;
        else
            path = write_sample(o.out, own, k);
        more.push_back(vb.add(spec));
        vb.set_bl2(own, script_for(own.size()), more.back());
        fprintf(stderr, "kv-vboard-host: board %d on bus %u, device %u, boots %s\n", k, BUS, vb.devnum(more.back()),
                path.c_str());
    }
    if (o.restart) fprintf(stderr, "kv-vboard-host: each board comes back %d ms after it leaves the bus\n", *o.restart);
    if (o.hold_identity) {
        const Fault hold = hold_back(match::control(0x20), unsigned(*o.hold_identity));
        vb.inject(hold, id);
        for (int board : more) vb.inject(hold, board);
        fprintf(stderr, "kv-vboard-host: each board answers its first identity request %d ms late\n",
                *o.hold_identity);
    }
    // The host itself talks no USB: only the board's side lives here.
    kv::usb::release_context();
    fprintf(stderr, "kv-vboard-host: a board in %s on bus %u, device %u\n", mode_text(o.mode), BUS, vb.devnum(id));
    if (replay) {
        vb.respond([&replay](const UrbEvent& e) { return replay->answer(e); }, id);
        fprintf(stderr, "kv-vboard-host: it answers as %s does (%s there), in %zu steps\n", o.replay->c_str(),
                replay->device().c_str(), replay->steps());
        if (!image_path.empty())
            fprintf(stderr, "kv-vboard-host: the image its host sent is %s (%zu bytes)\n", image_path.c_str(),
                    replay->image().size());
    } else if (o.mode == Mode::Maskrom) {
        vb.set_bl2(image, script, id);
        fprintf(stderr,
                "kv-vboard-host: it boots %s (%zu bytes): BL2 asks for the rest past the "
                "first 64 KiB in %s\n",
                image_path.c_str(), image.size(), requests(script.size()).c_str());
    }
    fflush(stderr);

    int err = 0;
    const pid_t pid = start(o.command, blocked, err);
    if (pid < 0) {
        fprintf(stderr, "kv-vboard-host: cannot run %s: %s\n", o.command[0].c_str(), strerror(err));
        return err == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN;
    }
    const Ending e = wait_for(pid, blocked, o.timeout);

    if (WIFSIGNALED(e.status))
        fprintf(stderr, "kv-vboard-host: %s was killed by signal %d (SIG%s)\n", o.command[0].c_str(),
                WTERMSIG(e.status), signal_name(WTERMSIG(e.status)));
    else
        fprintf(stderr, "kv-vboard-host: %s exited with status %d\n", o.command[0].c_str(), WEXITSTATUS(e.status));
    const bool told = !replay && (o.mode == Mode::Maskrom || vb.boots(id));  // a slip is told there
    if (replay)
        fprintf(stderr, "kv-vboard-host: %s\n", replay->report().c_str());
    else if (told)
        fprintf(stderr, "kv-vboard-host: %s\n", outcome(vb, id, script.size()).c_str());
    const auto commands = vb.fastboot_commands(id);
    if (o.mode == Mode::Fastboot || !commands.empty())
        fprintf(stderr, "kv-vboard-host: the board received %s\n", commands_text(commands).c_str());
    for (size_t k = 0; k < more.size(); ++k)
        fprintf(stderr, "kv-vboard-host: board %zu: %s\n", k + 2,
                outcome(vb, more[k], script_for(more_images[k].size()).size()).c_str());
    if (!vb.error(id).empty() && (!told || vb.boots(id)))
        fprintf(stderr, "kv-vboard-host: the board saw a protocol slip: %s\n", vb.error(id).c_str());
    // What the command set off on its way out (the board leaving after its boot, or a
    // reboot) is let happen first, up to 2 s past its restart: the command may end before
    // the board moves.
    vb.settle(2000 + int(spec.restart_ms), id);
    if (!vb.present(id))
        fprintf(stderr, "kv-vboard-host: the board has left the bus\n");
    else if (host_mode(vb.mode(id)) == o.mode && commands.empty() && !vb.boots(id))
        fprintf(stderr, "kv-vboard-host: the board stayed in %s\n", mode_text(o.mode));
    else
        fprintf(stderr, "kv-vboard-host: the board ended in %s\n", mode_text(host_mode(vb.mode(id))));
    if (other >= 0) {
        const size_t transfers = vb.wire(other).size();
        if (transfers == 0)
            fprintf(stderr, "kv-vboard-host: the bystander received nothing\n");
        else
            fprintf(stderr, "kv-vboard-host: the bystander was sent %zu transfers, %s\n", transfers,
                    commands_text(vb.fastboot_commands(other)).c_str());
    }

    if (pcap && pcap->error()) {
        fprintf(stderr, "kv-vboard-host: %s\n",
                errno_text("cannot write the capture " + *o.pcap + ": it is cut short", pcap->error()).c_str());
        return EXIT_HOST_FAILED;
    }
    if (replay && !replay->passed()) return EXIT_REPLAY_DIFFERS;
    if (e.timed_out) return EXIT_TIMED_OUT;
    if (WIFSIGNALED(e.status)) return 128 + WTERMSIG(e.status);
    return WEXITSTATUS(e.status);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Blocked before any thread exists, so that they arrive here, through sigwait,
    // and the board outlives the command whatever ends it.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    try {
        return run(o, blocked);
    } catch (const std::exception& e) {
        fprintf(stderr, "kv-vboard-host: %s\n", e.what());
        return EXIT_HOST_FAILED;
    }
}

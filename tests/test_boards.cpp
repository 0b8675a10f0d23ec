// A board is driven by one program at a time, and a host drives many boards. The
// clients are real kvboot processes on the virtual bus, which they inherit.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/discovery.h"
#include "board/erase.h"
#include "tests/support/seen_modes.h"
#include "tests/support/virtual_board.h"

namespace {

using kv::Bytes;
using namespace kv::vboard;
using namespace std::chrono_literals;

// An image of 160 KiB that BL2 asks for in two pieces after the first 64 KiB.
struct Image {
    explicit Image(uint32_t seed) : bytes(pattern_bytes(160 * 1024, seed)) {}
    Bytes bytes;
    std::vector<Bl2Request> script = {{65536, 65536}, {32768, 131072}};
};

struct Result {
    int code = -1;
    QString out, err;
};

std::string show(const Result& r) {
    return "exit " + std::to_string(r.code) + "\n--- stdout:\n" + r.out.toStdString() + "--- stderr:\n" +
           r.err.toStdString();
}

// One kvboot child. Its PATH is empty of tools, so that only the bus decides.
// Under umockdev, children that start libusb in the same instant can make one of
// them fail to start it: umockdev names its emulated uevent socket after a file
// descriptor number, so two processes bind() the same name (EADDRINUSE) and libusb
// reports "failed to enable the udev monitor" (LIBUSB_ERROR_OTHER). A bare libusb
// program fails alike; real udev has no such socket. `stagger` starts after a pause.
constexpr auto stagger = 50ms;

class Kvboot {
public:
    Kvboot(const QString& dir, const QStringList& args, std::map<QString, QString> env = {}) : args_(args) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("PATH", dir + "/bin");
        e.insert("KVBOOT_BL2_PAUSE_MS", "0");
        for (const auto& [k, v] : env) e.insert(k, v);
        p_.setProcessEnvironment(e);
        p_.setWorkingDirectory(dir);
        p_.setStandardInputFile(QProcess::nullDevice());
        p_.start(KVBOOT_PATH, args);
    }
    ~Kvboot() {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished(5000);
        }
    }
    pid_t pid() const { return static_cast<pid_t>(p_.processId()); }
    Result finish() {
        Result r;
        if (!p_.waitForFinished(20000)) {
            ADD_FAILURE() << "kvboot " << args_.join(' ').toStdString() << " did not end within 20 s";
            p_.kill();
            p_.waitForFinished(5000);
            return r;
        }
        r.code = p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
        r.out = QString::fromUtf8(p_.readAllStandardOutput());
        r.err = QString::fromUtf8(p_.readAllStandardError());
        if (r.code == -1) r.err += QString("(killed by signal %1)\n").arg(p_.exitCode());
        return r;
    }

private:
    QStringList args_;
    QProcess p_;
};

class Boards : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkdir("bin"));
        board_.emplace();
    }
    void TearDown() override { board_.reset(); }

    VirtualBoard& board() { return *board_; }
    QString dir() const { return dir_.path(); }

    QString write_image(const QString& name, const Bytes& data) {
        QFile f(dir_.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
        return name;
    }
    Result kvboot(const QStringList& args, std::map<QString, QString> env = {}) {
        return Kvboot(dir(), args, std::move(env)).finish();
    }
    // The board has seen every client's file closed: a dead client's last traces.
    void wait_closed(int id = 0) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (board().open_files(id) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(board().open_files(id), 0u) << "a client's file is still open on the board";
    }

    QTemporaryDir dir_;
    std::optional<VirtualBoard> board_;
};

// A client killed while the board holds a finished transfer of its own, not yet
// reaped: the next client on the same board must not be handed it.
TEST_F(Boards, AKilledClientLeavesNothingToTheNext) {
    const Image image(3);
    board().add();
    board().set_bl2(image.bytes, image.script);
    write_image("image.bin", image.bytes);

    std::atomic<pid_t> victim{0};
    std::atomic<bool> fired{false};
    // Killed inside its identify request: the board answers the request all the same,
    // and the answer waits for a reap that never comes.
    board().inject(no_answer([&](const Transfer& t) {
        if (!t.control || t.bRequest != 0x20 || fired.exchange(true)) return false;
        // The client can reach its identify before the test has noted its pid.
        for (int i = 0; i < 500 && victim == 0; ++i) std::this_thread::sleep_for(10ms);
        if (victim != 0) kill(victim, SIGKILL);
        return false;
    }));
    {
        Kvboot first(dir(), {"run", "image.bin"});
        victim = first.pid();
        const Result r = first.finish();
        EXPECT_EQ(r.code, -1) << show(r);
        EXPECT_TRUE(fired);
    }
    wait_closed();
    const Result r = kvboot({"run", "image.bin"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_TRUE(board().booted()) << board().error();
    EXPECT_EQ(board().error(), "");
}

size_t count(const std::vector<WireEntry>& wire, WireEntry::Kind kind, WireEntry::Status status) {
    return static_cast<size_t>(std::count_if(wire.begin(), wire.end(),
                                             [&](const WireEntry& e) { return e.kind == kind && e.status == status; }));
}

// Two runs started together on one board: the one that claims first boots it, the
// other fails at once with nothing sent. Meanwhile the window's look at the bus, which
// only enumerates, sees the board without taking it away.
TEST_F(Boards, RacingClientsNeverInterleave) {
    const Image image(5);
    write_image("image.bin", image.bytes);
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        board_.reset();
        board_.emplace();
        board().add();
        board().set_bl2(image.bytes, image.script);
        // The winner holds the board through BL2's pause.
        const std::map<QString, QString> env = {{"KVBOOT_BL2_PAUSE_MS", "500"}};
        Kvboot a(dir(), {"run", "image.bin"}, env);
        std::this_thread::sleep_for(stagger);
        Kvboot b(dir(), {"run", "image.bin"}, env);
        int seen = 0;
        for (int i = 0; i < 20; ++i) {
            seen += kv::boardtest::seen(kv::board::LOOK_MASKROM).maskrom ? 1 : 0;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(seen, 20);
        const Result ra = a.finish(), rb = b.finish();
        const Result& won = ra.code == 0 ? ra : rb;
        const Result& lost = ra.code == 0 ? rb : ra;
        EXPECT_EQ(won.code, 0) << show(won);
        EXPECT_EQ(lost.code, 1) << show(lost);
        EXPECT_TRUE(lost.out.isEmpty()) << show(lost);
        EXPECT_TRUE(lost.err.startsWith("kvboot: the board is in use by another program: ")) << show(lost);
        EXPECT_TRUE(board().booted()) << board().error();
        EXPECT_EQ(board().error(), "");
        const auto wire = board().wire();
        EXPECT_EQ(count(wire, WireEntry::Kind::Claim, WireEntry::Status::Ok), 1u) << to_string(wire);
        EXPECT_EQ(count(wire, WireEntry::Kind::Claim, WireEntry::Status::Refused), 1u) << to_string(wire);
        const auto identify = std::count_if(wire.begin(), wire.end(), [](const WireEntry& e) {
            return e.kind == WireEntry::Kind::Control && e.bRequest == 0x20;
        });
        EXPECT_EQ(identify, 1) << to_string(wire);
    }
}

// Four boards, each expecting an image of its own: kvboot lists them all, refuses to
// guess among them, and four runs in parallel each boot exactly their own board.
TEST_F(Boards, FourBoardsBootInParallelEachWithItsOwnImage) {
    std::vector<Image> images;
    for (uint32_t k = 0; k < 4; ++k) images.emplace_back(11 + k);
    QStringList ports;
    for (int k = 0; k < 4; ++k) {
        const int id = board().add();
        board().set_bl2(images[size_t(k)].bytes, images[size_t(k)].script, id);
        write_image(QString("image-%1.bin").arg(k), images[size_t(k)].bytes);
        ports << QString("%1-%2").arg(BUS).arg(k + 1);  // the virtual bus's sysfs names
    }

    Result r = kvboot({"list", "--json"});
    EXPECT_EQ(r.code, 0) << show(r);
    for (const QString& port : ports)
        EXPECT_TRUE(r.out.contains(QString("{\"port\": \"%1\", \"mode\": \"maskrom\", \"serial\": null}").arg(port)))
            << show(r);
    EXPECT_EQ(r.out.count("\"port\""), 4) << show(r);

    const struct {
        QStringList args;
        QString error;
    } refusals[] = {
        {{"run", "image-0.bin"}, "kvboot: 4 boards found; choose one with --port\n"},
        {{"peek", "0"}, "kvboot: 4 boards found; choose one with --port\n"},
        {{"identify", "--port", "201-9"}, "kvboot: no board at port 201-9\n"},
    };
    for (const auto& c : refusals) {
        r = kvboot(c.args);
        EXPECT_EQ(r.code, 1) << show(r);
        EXPECT_TRUE(r.err.startsWith(c.error)) << show(r);
    }
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(board().wire(k).empty()) << to_string(board().wire(k));

    // BL2's pause dominates a boot, so that parallel runs show in the wall time.
    const std::map<QString, QString> env = {{"KVBOOT_BL2_PAUSE_MS", "400"}};
    // One boot alone, on a fifth board (a booted board has left its boot ROM).
    const int alone = board().add();
    board().set_bl2(images[0].bytes, images[0].script, alone);
    QElapsedTimer clock;
    clock.start();
    r = kvboot({"run", "--port", QString("%1-%2").arg(BUS).arg(alone + 1), "image-0.bin"}, env);
    const qint64 one = clock.elapsed();
    ASSERT_EQ(r.code, 0) << show(r);

    clock.restart();
    std::vector<std::unique_ptr<Kvboot>> runs;
    for (int k = 0; k < 4; ++k) {
        if (k) std::this_thread::sleep_for(stagger);
        runs.push_back(std::make_unique<Kvboot>(
            dir(), QStringList{"run", "--port", ports[k], QString("image-%1.bin").arg(k)}, env));
    }
    for (int k = 0; k < 4; ++k) {
        r = runs[size_t(k)]->finish();
        EXPECT_EQ(r.code, 0) << "board " << k << "\n" << show(r);
    }
    const qint64 four = clock.elapsed();
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(board().booted(k)) << "board " << k << ": " << board().error(k);
        EXPECT_EQ(board().error(k), "") << "board " << k;
    }
    // Generous, so that a loaded machine does not fail it: run one after the other,
    // the four would take four times one boot.
    EXPECT_LT(four, 3 * one) << "one boot " << one << " ms, four in parallel " << four << " ms";
}

// Four boots at once, `rounds` times: each run boots its own board, or, where the
// emulation kept libusb from starting, says so with libusb's own error rather than
// "no board" or the boot-key hint. Returns how many runs could not start libusb.
int parallel_rounds(const QString& dir, std::optional<VirtualBoard>& bus, int rounds, std::chrono::milliseconds gap) {
    const Image image(21);
    {
        QFile f(dir + "/image.bin");
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(image.bytes.data()), qint64(image.bytes.size()));
    }
    int no_usb = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bus.reset();
        VirtualBoard& vb = bus.emplace();
        for (int k = 0; k < 4; ++k) vb.set_bl2(image.bytes, image.script, vb.add());
        std::vector<std::unique_ptr<Kvboot>> runs;
        for (int k = 0; k < 4; ++k) {
            if (k && gap.count()) std::this_thread::sleep_for(gap);
            runs.push_back(std::make_unique<Kvboot>(
                dir, QStringList{"run", "--port", QString("%1-%2").arg(BUS).arg(k + 1), "image.bin"}));
        }
        for (int k = 0; k < 4; ++k) {
            const Result r = runs[size_t(k)]->finish();
            if (r.code == 0) {
                EXPECT_TRUE(vb.booted(k)) << vb.error(k);
                continue;
            }
            ++no_usb;
            EXPECT_EQ(r.code, 1) << show(r);
            EXPECT_TRUE(r.err.startsWith("kvboot: USB is not available: starting libusb failed: ")) << show(r);
            EXPECT_FALSE(r.err.contains("no board at port") || r.err.contains("boot key")) << show(r);
            EXPECT_TRUE(vb.wire(k).empty()) << to_string(vb.wire(k));
        }
    }
    return no_usb;
}

TEST_F(Boards, ParallelBootsBootOrSayWhyLibusbDidNotStart) {
    EXPECT_EQ(parallel_rounds(dir(), board_, 3, 20ms), 0);
    parallel_rounds(dir(), board_, 3, 0ms);
}

// `make stress-boots`: the rate of the emulation's collision, started at the same instant
// and 20 ms apart.
TEST_F(Boards, DISABLED_ParallelBootsTwentyRounds) {
    const int at_once = parallel_rounds(dir(), board_, 20, 0ms);
    const int apart = parallel_rounds(dir(), board_, 20, 20ms);
    std::printf("stress: 80 runs started at the same instant: %d could not start libusb (%.1f %%)\n", at_once,
                at_once * 100.0 / 80);
    std::printf("stress: 80 runs started 20 ms apart: %d could not start libusb (%.1f %%)\n", apart,
                apart * 100.0 / 80);
    EXPECT_EQ(apart, 0);
}

// Erase names the board by its port to the real fastboot, and only the board at that
// port receives the commands.
// serve boots three boards at once, as they are there, one with an image of its own;
// a board erased afterwards comes back in Maskrom mode and is booted again.
TEST_F(Boards, ServeBootsEveryBoardAsItComesAndAgainAfterAnErase) {
    ASSERT_TRUE(QFile::link("/usr/bin/fastboot", dir() + "/bin/fastboot"));
    const Image shared(21), own(22);
    DeviceSpec spec;
    spec.after_boot = DeviceSpec::AfterBoot::Fastboot;
    for (int k = 0; k < 3; ++k) {
        board().add(spec);
        board().set_bl2(k == 2 ? own.bytes : shared.bytes, shared.script, k);
    }
    write_image("shared.bin", shared.bytes);
    write_image("own.bin", own.bytes);
    Kvboot serve(dir(), {"serve", "shared.bin", "201-3=own.bin", "--count", "4"});

    // Booted, then back in fastboot mode: erase the second board, which comes back in
    // Maskrom mode for the fourth boot.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(board().booted(0) && board().booted(1) && board().booted(2)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(board().booted(k)) << "board " << k << ": " << board().error(k);
    // The erase commands sent with fastboot itself.
    // (Not with kvboot: a second libusb process on the emulated bus would take the
    // bus's uevents, which serve watches, for itself.)
    const auto fastboot = [](const QStringList& args) {
        QProcess p;
        p.start("/usr/bin/fastboot", QStringList{"-s", "usb:201-2"} + args);
        return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    while (board().fastboot_commands(1).empty() && !fastboot({"getvar", "product"}) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    for (const QString& command : kv::board::erase_commands)
        ASSERT_TRUE(fastboot(command.split(' '))) << command.toStdString();

    const Result r = serve.finish();
    EXPECT_EQ(r.code, 0) << show(r);
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5) << show(r);
    const QRegularExpression booted(QStringLiteral("^201-([123]): booted \\(2 requests, [0-9]+\\.[0-9] s\\)$"));
    std::map<QString, int> per_port;
    for (int i = 0; i < 4; ++i) {
        const QRegularExpressionMatch m = booted.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString() << "\n" << show(r);
        ++per_port[m.captured(1)];
    }
    EXPECT_EQ(per_port, (std::map<QString, int>{{"1", 1}, {"2", 2}, {"3", 1}})) << show(r);
    EXPECT_EQ(lines[4], "4 boots: 4 booted, 0 failed") << show(r);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(board().error(k), "") << "board " << k;
}

// A boot that fails is told once, the board that stays in Maskrom mode is not tried
// again, and a stop signal ends serve with the summary and 128 + the signal.
TEST_F(Boards, ServeTellsAFailureOnceAndEndsOnAStopSignal) {
    board().add();
    board().inject(stall(match::control(0x20)));  // the identity request
    const Image image(23);
    write_image("image.bin", image.bytes);
    Kvboot serve(dir(), {"serve", "image.bin"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (board().wire(0).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(board().wire(0).empty()) << "serve never asked the board";
    // A few looks at the bus, each of which would try the board again if it were new.
    std::this_thread::sleep_for(600ms);
    ::kill(serve.pid(), SIGINT);
    const Result r = serve.finish();
    EXPECT_EQ(r.code, 128 + SIGINT) << show(r);
    EXPECT_TRUE(r.out.startsWith("201-1: failed: ")) << show(r);
    EXPECT_TRUE(r.out.endsWith("\n1 boots: 0 booted, 1 failed\n")) << show(r);
    EXPECT_EQ(r.out.count("201-1: failed: "), 1) << show(r);
    EXPECT_EQ(r.err.count("kvboot: 201-1: failed: "), 1) << show(r);
    EXPECT_TRUE(r.err.endsWith("kvboot: stopped by SIGINT\n")) << show(r);
}

// In JSON every control character of a failure's cause is escaped, the last C0
// control as the first: here in the image's name, which the second boot finds gone.
TEST_F(Boards, ServeJsonEscapesEveryControlCharacter) {
    const Image image(25);
    board().set_bl2(image.bytes, image.script, board().add());
    const QString name = QStringLiteral("image\x01\x1f.bin");
    write_image(name, image.bytes);
    Kvboot serve(dir(), {"serve", name, "--json", "--count", "2"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!board().booted(0) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(board().booted(0)) << board().error(0);
    ASSERT_TRUE(QFile::remove(dir_.filePath(name)));
    board().add();
    const Result r = serve.finish();
    EXPECT_EQ(r.code, 1) << show(r);
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << show(r);
    EXPECT_EQ(lines[1],
              "{\"port\": \"201-2\", \"booted\": false, "
              "\"error\": \"Cannot read image\\u0001\\u001f.bin: No such file or directory\"}")
        << show(r);
}

// What serve refuses before it touches a board.
TEST_F(Boards, ServeRefusesBadUsageAndBadImagesBeforeAnyBoard) {
    board().add();
    write_image("image.bin", Image(24).bytes);
    write_image("empty.bin", {});
    const struct {
        QStringList args;
        int code;
        QString error;
    } cases[] = {
        {{"serve"}, 2, ""},
        {{"serve", "image.bin", "image.bin"}, 2, "kvboot: two images for every board"},
        {{"serve", "201-1=image.bin", "201-1=image.bin"}, 2, "kvboot: port 201-1 is given two images"},
        {{"serve", "201-1="}, 2, "kvboot: '201-1=' names no image for port 201-1"},
        {{"serve", "image.bin", "--count", "0"}, 2, "kvboot: --count must be at least 1"},
        {{"serve", "image.bin", "--port", "201-1"}, 2, "kvboot: serve: option '--port' is not valid for serve"},
        {{"serve", "empty.bin"}, 1, "kvboot: Cannot read empty.bin: the image is empty"},
        {{"serve", "image.bin", "201-1=missing.bin"}, 1, "kvboot: Cannot read missing.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = kvboot(c.args);
        EXPECT_EQ(r.code, c.code) << show(r);
        EXPECT_TRUE(r.err.startsWith(c.error)) << show(r);
        EXPECT_EQ(r.out, "") << show(r);
    }
    EXPECT_TRUE(board().wire(0).empty()) << to_string(board().wire(0));
}

TEST_F(Boards, EraseByPortReachesOnlyThatBoard) {
    ASSERT_TRUE(QFile::link("/usr/bin/fastboot", dir() + "/bin/fastboot"));
    board().add(fastboot_mode());
    board().add(fastboot_mode("1234567890"));
    Result r = kvboot({"list"});
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_TRUE(r.out.contains(QRegularExpression("201-2 +fastboot +1234567890\n"))) << show(r);

    r = kvboot({"erase", "--port", "201-9"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_TRUE(r.err.startsWith("kvboot: no board at port 201-9")) << show(r);
    EXPECT_TRUE(board().fastboot_commands(0).empty() && board().fastboot_commands(1).empty());

    r = kvboot({"erase", "--port", "201-2"});
    EXPECT_EQ(r.code, 0) << show(r);
    const auto got = board().fastboot_commands(1);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const FastbootCommand& c) {
        return c.text == "erase:bootloader";
    })) << show(r);
    EXPECT_TRUE(board().fastboot_commands(0).empty()) << "the other board received commands";
}

}  // namespace

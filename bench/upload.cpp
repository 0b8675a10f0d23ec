// The upload itself: aml_flash against a bare loop of libusb calls making the same
// transfers.
#include <QFile>

#include <libusb.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "bench/bench.h"
#include "bootrom/protocol.h"
#include "upload/upload.h"

namespace kvbench {
namespace {

using kv::vboard::WireEntry;
namespace vb = kv::vboard;

// Replays a wire log, transfer for transfer and byte for byte, on a fresh board.
double bare_replay(const std::vector<WireEntry>& log, const Bytes& image, const std::vector<vb::Bl2Request>& script) {
    vb::VirtualBoard board;
    board.add();
    board.set_bl2(image, script);
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) throw std::runtime_error("libusb_init failed");
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1b8e, 0xc003);
    if (!h) {
        libusb_exit(ctx);
        throw std::runtime_error("the board is not there for the bare loop");
    }
    const auto t0 = Clock::now();
    libusb_claim_interface(h, 0);
    Bytes buf(1 << 17);
    int failed = 0;
    for (const WireEntry& e : log) {
        int rc = 0, n = 0;
        if (e.kind == WireEntry::Kind::Control) {
            Bytes data = e.in() ? Bytes(e.wLength) : e.data;
            rc = libusb_control_transfer(h, e.bmRequestType, e.bRequest, e.wValue, e.wIndex, data.data(), e.wLength,
                                         3000);
        } else if (e.kind == WireEntry::Kind::Bulk) {
            if (e.in())
                rc = libusb_bulk_transfer(h, e.endpoint, buf.data(), int(e.asked), &n, 1000);
            else
                rc = libusb_bulk_transfer(h, e.endpoint, const_cast<uint8_t*>(e.data.data()), int(e.data.size()), &n,
                                          1000);
        }
        if (rc < 0) ++failed;
    }
    libusb_release_interface(h, 0);
    const double t = seconds_since(t0);
    libusb_close(h);
    libusb_exit(ctx);
    if (failed || !board.booted()) throw std::runtime_error("the bare loop did not boot the board");
    return t;
}

void upload() {
    const size_t size = quick ? 2u << 20 : 16u << 20;
    const Bytes image = pattern_bytes(size, 1);
    const auto script = whole_image(size, 1u << 20);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);

    std::vector<double> ours, bare;
    for (int r = 0; r < rounds(5); ++r) {
        std::vector<WireEntry> log;
        {
            vb::VirtualBoard board;
            board.add();
            board.set_bl2(image, script);
            kv::upload::UploadOptions options;
            options.pause = std::chrono::milliseconds(0);
            const auto t0 = Clock::now();
            kv::upload::aml_flash(
                path, [](const kv::upload::UploadEvent&) {}, options);
            ours.push_back(seconds_since(t0));
            if (!board.booted()) throw std::runtime_error("the board did not boot: " + board.error());
            log = board.wire();
        }
        bare.push_back(bare_replay(log, image, script));
    }
    const double o = median(ours), b = median(bare);
    add_row({fmt("upload of %s, aml_flash, wall", mib(double(size)).c_str()),
             fmt("%.3f s (%.1f MiB/s)", o, double(size) / o / 1048576.0),
             fmt("bare libusb loop, same transfers: %.3f s", b), o / b});
}

#ifdef KVBOOT_PATH
// Writes a wire log's control and bulk transfers for the bare replay program
// (bench/bare/qtcore_replay.cpp has the layout); returns the index among them of the
// start request, after which a Run waits for BL2.
long write_log(const QString& path, const std::vector<WireEntry>& log) {
    QByteArray b("KVWL");
    auto u8 = [&b](unsigned v) { b.append(char(v & 0xff)); };
    auto u16 = [&u8](unsigned v) { u8(v), u8(v >> 8); };
    auto u32 = [&u16](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    long count = 0, start = -1;
    const qsizetype count_at = b.size();
    u32(0);
    for (const WireEntry& e : log) {
        if (e.kind != WireEntry::Kind::Control && e.kind != WireEntry::Kind::Bulk) continue;
        if (start < 0 && e.kind == WireEntry::Kind::Control && !e.in() && e.bRequest == kv::bootrom::proto::REQ_RUN_IN_ADDR)
            start = count;
        u8(e.kind == WireEntry::Kind::Control ? 0 : 1), u8(e.bmRequestType), u8(e.bRequest);
        u16(e.wValue), u16(e.wIndex), u16(e.wLength), u8(e.endpoint), u32(e.asked);
        const bool sent = !e.in();
        u32(sent ? uint32_t(e.data.size()) : 0);
        if (sent) b.append(reinterpret_cast<const char*>(e.data.data()), qsizetype(e.data.size()));
        ++count;
    }
    for (int i = 0; i < 4; ++i) b[count_at + i] = char((uint32_t(count) >> (8 * i)) & 0xff);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(b) != b.size()) throw std::runtime_error("cannot write the wire log");
    if (start < 0) throw std::runtime_error("the wire log holds no start request");
    return start;
}

// One `kvboot run` on a board of its own: its wall, its span from the first transfer's
// submission to the last completion as the board sees them, and its wire log.
struct KvbootRun {
    double wall = 0, span = 0;
    std::vector<WireEntry> log;
};

KvbootRun kvboot_run(const QString& path, const Bytes& image, const std::vector<vb::Bl2Request>& script,
                     const std::vector<std::string>& env) {
    vb::VirtualBoard board;
    board.add();
    board.set_bl2(image, script);
    // The tap runs on umockdev's thread.
    std::mutex mu;
    std::optional<Clock::time_point> first, last;
    board.tap([&](const vb::UrbEvent& e) {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        if (e.type == vb::UrbEvent::Type::Submit && !first) first = now;
        if (e.type == vb::UrbEvent::Type::Complete) last = now;
    });
    const auto t0 = Clock::now();
    const int status = spawn_and_wait({KVBOOT_PATH, "run", path.toStdString()}, nullptr, env);
    KvbootRun run;
    run.wall = seconds_since(t0);
    board.tap({});
    if (status != 0 || !board.booted() || !first || !last)
        throw std::runtime_error(fmt("kvboot run did not boot the board (exit %d): %s", status, board.error().c_str()));
    run.span = std::chrono::duration<double>(*last - *first).count();
    run.log = board.wire();
    return run;
}

// The bare program replaying a run's transfers on a board of its own, with the pause
// after the start request: its wall.
double bare_program(const QTemporaryDir& dir, const std::vector<WireEntry>& log, const Bytes& image,
                    const std::vector<vb::Bl2Request>& script, long pause_ms) {
    const QString path = dir.filePath(QStringLiteral("wire.log"));
    const long start = write_log(path, log);
    vb::VirtualBoard board;
    board.add();
    board.set_bl2(image, script);
    const auto t0 = Clock::now();
    const int status = spawn_and_wait({BARE_REPLAY_PATH, path.toStdString(), std::to_string(pause_ms),
                                       std::to_string(start)});
    const double t = seconds_since(t0);
    if (status != 0 || !board.booted())
        throw std::runtime_error(fmt("the bare program did not boot the board (exit %d)", status));
    return t;
}

// A small upload through the whole program, `kvboot run` of 256 KiB (BL2 asks for the
// rest in 64 KiB requests, as a real BL2 does). As a user runs it, with the board's
// pause between the start and BL2's first request, against a bare program of the
// same transfers and pause; without the pause, the same, and the span from its first
// transfer to its last against a bare loop's span of the same transfers. The bare
// program links QtCore and makes its application object as kvboot does, so that the
// library's start (some 4 ms: ICU, GLib, pcre2 and zstd loaded), which any Qt program
// pays, is on both sides.
void small_upload() {
    const size_t size = 256u << 10;
    const Bytes image = pattern_bytes(size, 1);
    const auto script = whole_image(size, 64u << 10);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    // The board's thread (started with each board), kvboot and the bare loop on two
    // CPUs of their own: a span of some 40 ms moved by 5 % from round to round
    // otherwise, more than the goal leaves.
    const std::vector<int> cpus = spare_cpus(2);
    const Pinned pinned(cpus);
    const std::string where = fmt("(CPUs %s)", cpu_list(cpus).c_str());

    // kvboot's own pause, as a user meets it; --quick shortens it to stay lean.
    const long pause_ms = quick ? 100 : long(kv::upload::UploadOptions{}.pause.count());
    std::vector<std::string> own_pause;
    if (quick)
        own_pause.push_back(fmt("KVBOOT_BL2_PAUSE_MS=%ld", pause_ms));
    else
        unsetenv("KVBOOT_BL2_PAUSE_MS");
    const std::string paused = fmt("upload of 256 KiB, kvboot run with the board's %s pause, wall %s",
                                   pause_ms % 1000 ? fmt("%ld ms", pause_ms).c_str() : fmt("%ld s", pause_ms / 1000).c_str(),
                                   where.c_str());
    // The transfers are the same from run to run: a round whose bare program goes
    // first replays the round before's (the first round is kvboot's first).
    std::vector<WireEntry> log;
    Pairs user(goal_margin(paused), 6, 16);
    while (user.more()) {
        double ours = 0, ref = 0;
        auto ours_run = [&] {
            KvbootRun run = kvboot_run(path, image, script, own_pause);
            ours = run.wall;
            log = std::move(run.log);
        };
        if (user.ours_first()) {
            ours_run();
            ref = bare_program(dir, log, image, script, pause_ms);
        } else {
            ref = bare_program(dir, log, image, script, pause_ms);
            ours_run();
        }
        user.add(ours, ref);
    }
    RatioRange range = user.range();
    add_row({paused, fmt("%.3f s", user.ours()),
             fmt("a bare QtCore program, same transfers and pause: %.3f s; %s", user.reference(),
                 range_text(range).c_str()),
             range.median, range});

    const std::string whole = "upload of 256 KiB, kvboot run without the pause, wall " + where;
    const std::string first_to_last = "upload of 256 KiB, kvboot run: first to last transfer " + where;
    Pairs wall(goal_margin(whole), 15, 240), span(goal_margin(first_to_last), 15, 240);
    const std::vector<std::string> no_pause = {"KVBOOT_BL2_PAUSE_MS=0"};
    while (wall.more() || span.more()) {
        KvbootRun run;
        double bare_wall = 0, bare_span = 0;
        auto refs = [&] {
            bare_span = bare_replay(log, image, script);
            bare_wall = bare_program(dir, log, image, script, 0);
        };
        if (wall.ours_first()) {
            run = kvboot_run(path, image, script, no_pause);
            log = run.log;
            refs();
        } else {
            refs();
            run = kvboot_run(path, image, script, no_pause);
            log = run.log;
        }
        wall.add(run.wall, bare_wall);
        span.add(run.span, bare_span);
    }
    range = wall.range();
    add_row({whole, ms(wall.ours()),
             fmt("a bare QtCore program, same transfers: %s; %s", ms(wall.reference()).c_str(),
                 range_text(range).c_str()),
             range.median, range});
    range = span.range();
    add_row({first_to_last, ms(span.ours()),
             fmt("bare libusb loop, same transfers: %s; %s", ms(span.reference()).c_str(), range_text(range).c_str()),
             range.median, range});
}
#endif

}  // namespace

KV_BENCH_FIGURE(10, "upload", upload);
#ifdef KVBOOT_PATH
KV_BENCH_FIGURE(12, "upload of 256 KiB", small_upload);
#endif

}  // namespace kvbench

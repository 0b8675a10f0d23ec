// The upload itself: aml_flash against a bare loop of libusb calls making the same
// transfers.
#include <libusb.h>

#include <mutex>
#include <optional>
#include <stdexcept>

#include "bench/bench.h"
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
            kv::board::UploadOptions options;
            options.pause = std::chrono::milliseconds(0);
            const auto t0 = Clock::now();
            kv::board::aml_flash(
                path, [](const kv::board::UploadEvent&) {}, options);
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
// A small upload through the whole program, `kvboot run` of 256 KiB (BL2 asks for the
// rest in 64 KiB requests, as a real BL2 does), split in two: the span from its first
// transfer to its last, against the bare loop's span of the same transfers; and the
// rest of the process's life, its start and its end, against a bare QtCore program's.
void small_upload() {
    const size_t size = 256u << 10;
    const Bytes image = pattern_bytes(size, 1);
    const auto script = whole_image(size, 64u << 10);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);

    std::vector<double> rest, bare_process;
    const std::string first_to_last = "upload of 256 KiB, kvboot run: first to last transfer";
    Pairs span(goal_margin(first_to_last), 15, 240);
    // The board's thread (started with each board), kvboot and the bare loop on two
    // CPUs of their own: a span of some 40 ms moved by 5 % from round to round
    // otherwise, more than the goal leaves.
    const std::vector<int> cpus = spare_cpus(2);
    const Pinned pinned(cpus);
    while (span.more()) {
        std::vector<WireEntry> log;
        double s = 0;
        {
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
            const int status =
                spawn_and_wait({KVBOOT_PATH, "run", path.toStdString()}, nullptr, {"KVBOOT_BL2_PAUSE_MS=0"});
            const double wall = seconds_since(t0);
            board.tap({});
            if (status != 0 || !board.booted() || !first || !last)
                throw std::runtime_error(
                    fmt("kvboot run did not boot the board (exit %d): %s", status, board.error().c_str()));
            s = std::chrono::duration<double>(*last - *first).count();
            rest.push_back(wall - s);
            log = board.wire();
        }
        span.add(s, bare_replay(log, image, script));
        const auto t0 = Clock::now();
        if (spawn_and_wait({BARE_QTCORE_PATH}) != 0) throw std::runtime_error("the bare QtCore program failed");
        bare_process.push_back(seconds_since(t0));
    }
    const double p = median(rest), bp = median(bare_process);
    const RatioRange range = span.range();
    add_row({fmt("%s (CPUs %s)", first_to_last.c_str(), cpu_list(cpus).c_str()), ms(span.ours()),
             fmt("bare libusb loop, same transfers: %s; %s", ms(span.reference()).c_str(), range_text(range).c_str()),
             range.median, range});
    add_row({"upload of 256 KiB, kvboot run: process start and end, the rest of its wall", ms(p),
             fmt("a bare QtCore program, start to exit: %s", ms(bp).c_str()), median_ratio(rest, bare_process)});
}
#endif

}  // namespace

KV_BENCH_FIGURE(10, "upload", upload);
#ifdef KVBOOT_PATH
KV_BENCH_FIGURE(12, "upload of 256 KiB", small_upload);
#endif

}  // namespace kvbench

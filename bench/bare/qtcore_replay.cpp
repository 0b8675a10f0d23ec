// A bare program of the same transfers as a `kvboot run`: it links QtCore and makes
// its application object as kvboot does, so that the library's start and end are on
// both sides, reads a wire log that the benchmark wrote, and replays it with libusb
// on the board in the boot ROM, pausing as the log says after the start request.
//
//   kv_bench_bare_replay LOG PAUSE_MS PAUSE_AFTER
//
// LOG: "KVWL", a count, then per transfer: kind (0 control, 1 bulk), bmRequestType,
// bRequest, wValue, wIndex, wLength, endpoint, bytes asked, data length, data; little
// endian, as the benchmark writes it. Exits 0 when every transfer succeeded.
#include <QCoreApplication>

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Transfer {
    uint8_t kind, type, request;
    uint16_t value, index, length;
    uint8_t endpoint;
    uint32_t asked;
    std::vector<uint8_t> data;
};

bool read_log(const char* path, std::vector<Transfer>& out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
    fclose(f);
    size_t at = 0;
    bool ok = true;
    auto take = [&](size_t n) -> const uint8_t* {
        if (b.size() - at < n) {
            ok = false;
            return nullptr;
        }
        at += n;
        return b.data() + at - n;
    };
    auto u8 = [&] { const uint8_t* p = take(1); return p ? p[0] : uint8_t(0); };
    auto u16 = [&] { const uint8_t* p = take(2); return p ? uint16_t(p[0] | p[1] << 8) : uint16_t(0); };
    auto u32 = [&] {
        const uint8_t* p = take(4);
        return p ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24) : 0u;
    };
    const uint8_t* magic = take(4);
    if (!magic || memcmp(magic, "KVWL", 4) != 0) return false;
    const uint32_t count = u32();
    for (uint32_t i = 0; ok && i < count; ++i) {
        Transfer t{};
        t.kind = u8();
        t.type = u8();
        t.request = u8();
        t.value = u16();
        t.index = u16();
        t.length = u16();
        t.endpoint = u8();
        t.asked = u32();
        const uint32_t n = u32();
        if (const uint8_t* p = take(n)) t.data.assign(p, p + n);
        out.push_back(std::move(t));
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        fprintf(stderr, "usage: %s LOG PAUSE_MS PAUSE_AFTER\n", argv[0]);
        return 2;
    }
    std::vector<Transfer> log;
    if (!read_log(argv[1], log)) {
        fprintf(stderr, "%s: cannot read the wire log %s\n", argv[0], argv[1]);
        return 2;
    }
    const long pause_ms = strtol(argv[2], nullptr, 10), pause_after = strtol(argv[3], nullptr, 10);
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1b8e, 0xc003);
    if (!h) {
        libusb_exit(ctx);
        return 1;
    }
    libusb_claim_interface(h, 0);
    std::vector<uint8_t> buf(1 << 17);
    int failed = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        Transfer& t = log[i];
        int rc = 0, n = 0;
        const bool in = t.kind == 0 ? (t.type & 0x80) != 0 : (t.endpoint & 0x80) != 0;
        if (t.kind == 0) {
            std::vector<uint8_t> data = in ? std::vector<uint8_t>(t.length) : t.data;
            rc = libusb_control_transfer(h, t.type, t.request, t.value, t.index, data.data(), t.length, 3000);
        } else if (in) {
            if (t.asked > buf.size()) buf.resize(t.asked);
            rc = libusb_bulk_transfer(h, t.endpoint, buf.data(), int(t.asked), &n, 1000);
        } else {
            rc = libusb_bulk_transfer(h, t.endpoint, t.data.data(), int(t.data.size()), &n, 1000);
        }
        if (rc < 0) ++failed;
        if (long(i) == pause_after && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return failed ? 1 : 0;
}

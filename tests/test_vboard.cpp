// The virtual board itself, through our USB layer and the real tools: what every
// other test of the boot ROM, BL2 and the probes relies on.
#include <gtest/gtest.h>

#include "bootrom/usb.h"
#include "tests/support/virtual_board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

using namespace kv::vboard;
using kv::Bytes;
using kv::usb::Device;
using kv::usb::Error;

namespace {

constexpr uint16_t VID = 0x1b8e, PID = 0xc003;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes param_block(uint32_t address, uint32_t total) {
    Bytes b = le32(address);
    Bytes t = le32(total);
    b.insert(b.end(), t.begin(), t.end());
    b.resize(16, 0);
    return b;
}

Device open_board() {
    auto dev = kv::usb::find_first(VID, PID);
    if (!dev) throw std::runtime_error("the virtual boot ROM is not listed");
    return std::move(*dev);
}

int ctl_out(Device& d, uint8_t req, uint16_t value, uint16_t index, Bytes data = {}) {
    return d.control_transfer(0x40, req, value, index, data.data(), uint16_t(data.size()));
}

Bytes ctl_in(Device& d, uint8_t req, uint16_t value, uint16_t index, uint16_t length) {
    Bytes b(length);
    b.resize(size_t(d.control_transfer(0xC0, req, value, index, b.data(), length)));
    return b;
}

int bulk_write(Device& d, Bytes data, uint8_t ep = EP_BULK_OUT, unsigned timeout = 1000) {
    return d.bulk_transfer(ep, data.data(), int(data.size()), timeout);
}

Bytes bulk_read(Device& d, int length, uint8_t ep = EP_BULK_IN, unsigned timeout = 1000) {
    Bytes b(static_cast<size_t>(length));
    b.resize(size_t(d.bulk_transfer(ep, b.data(), length, timeout)));
    return b;
}

// The code of the kv::usb::Error that `f` throws, or 0.
template <class F>
int error_code(F f) {
    try {
        f();
    } catch (const Error& e) {
        return e.code();
    }
    return 0;
}

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a real program as a child of the test (it inherits the testbed), stdout
// captured, cut off after 20 s.
ToolRun run_tool(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(argv[0] + ": cannot start: " + strerror(rc));
    }
    ToolRun r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << argv[0] << " did not finish within 20 s";
            break;
        }
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class VBoard : public ::testing::Test {
protected:
    VirtualBoard board;
};

// ---- enumeration ----

TEST_F(VBoard, ComesAndGoesWhileTheContextLives) {
    board.add();
    auto dev = kv::usb::find_first(VID, PID);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->vendor_id(), VID);
    EXPECT_EQ(dev->product_id(), PID);
    EXPECT_EQ(dev->bus_number(), BUS);
    EXPECT_EQ(dev->device_address(), board.devnum(0));
    dev.reset();

    board.unplug(0);
    EXPECT_FALSE(kv::usb::find_first(VID, PID));

    const int again = board.add();
    dev = kv::usb::find_first(VID, PID);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->device_address(), board.devnum(again));
    EXPECT_NE(board.devnum(again), board.devnum(0));

    // Other ids are found under those ids only.
    DeviceSpec other;
    other.vid = 0x1234;
    other.pid = 0x5678;
    const int o = board.add(other);
    auto found = kv::usb::find_first(0x1234, 0x5678);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device_address(), board.devnum(o));
    EXPECT_EQ(kv::usb::find_first(VID, PID)->device_address(), board.devnum(again));
}

TEST_F(VBoard, TwoBootRomsInLibusbOrder) {
    board.add();
    board.add();
    // libusb lists the later sysfs name first.
    auto first = kv::usb::find_first(VID, PID);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->device_address(), board.devnum(1));
    board.unplug(1);
    EXPECT_EQ(kv::usb::find_first(VID, PID)->device_address(), board.devnum(0));
}

// One board per case: one testbed at a time.
TEST(VBoardCases, EndpointLayouts) {
    struct Case {
        DeviceSpec::Layout layout;
        std::vector<uint8_t> addresses;
        uint8_t out, in;  // the first of each direction
    };
    const Case cases[] = {
        {DeviceSpec::Layout::OutFirst, {EP_BULK_OUT, EP_BULK_IN}, EP_BULK_OUT, EP_BULK_IN},
        {DeviceSpec::Layout::InFirst, {EP_BULK_IN, EP_BULK_OUT}, EP_BULK_OUT, EP_BULK_IN},
        {DeviceSpec::Layout::InterruptFirst, {EP_INT_IN, EP_INT_OUT, EP_BULK_OUT, EP_BULK_IN}, EP_INT_OUT, EP_INT_IN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.layout));
        VirtualBoard b;
        DeviceSpec spec;
        spec.layout = c.layout;
        b.add(spec);
        Device d = open_board();
        std::vector<uint8_t> got;
        for (const auto& e : d.interface0_endpoints()) got.push_back(e.address);
        EXPECT_EQ(got, c.addresses);
        // The data stream runs on whichever endpoint of the direction the host takes.
        const Bytes data = pattern_bytes(64, 3);
        ctl_out(d, 0x11, 64, 1, param_block(0x1000, 64));
        EXPECT_EQ(bulk_write(d, data, c.out), 64);
        ctl_out(d, 0x12, 64, 1, param_block(0x1000, 64));
        EXPECT_EQ(bulk_read(d, 64, c.in), data);
        EXPECT_EQ(b.error(), "");
    }
}

// ---- the boot ROM ----

TEST_F(VBoard, ControlRoundTripIsLoggedByteExact) {
    board.add();
    board.set_identity({9, 8, 7, 6, 5, 4, 3, 2, 1});  // longer than asked: cut at wLength
    Device d = open_board();
    EXPECT_EQ(ctl_in(d, 0x20, 0, 0, 8), (Bytes{9, 8, 7, 6, 5, 4, 3, 2}));
    ctl_out(d, 0x30, 0, 7, {'a', 'b', 'c'});
    ctl_out(d, 0x36, 0, 0);
    ctl_out(d, 0x05, 0xFFFA, 0x0000, {0x10, 0x00, 0xFA, 0xFF});
    EXPECT_EQ(board.transfers(), (std::vector<WireEntry>{
                                     control_in(0xC0, 0x20, 0, 0, 8, {9, 8, 7, 6, 5, 4, 3, 2}),
                                     control_out(0x40, 0x30, 0, 7, {'a', 'b', 'c'}),
                                     control_out(0x40, 0x36, 0, 0),
                                     control_out(0x40, 0x05, 0xFFFA, 0, {0x10, 0x00, 0xFA, 0xFF}),
                                 }))
        << to_string(board.wire());
    EXPECT_EQ(board.run_word(), 0xFFFA0010u);
    board.clear_wire();
    EXPECT_TRUE(board.wire().empty());
    EXPECT_EQ(board.error(), "");
}

TEST_F(VBoard, UnknownOrMisdirectedRequestsStall) {
    board.add();
    Device d = open_board();
    EXPECT_EQ(error_code([&] { ctl_out(d, 0x07, 0, 0); }), kv::usb::ERROR_PIPE);
    EXPECT_EQ(error_code([&] { ctl_out(d, 0x20, 0, 0); }), kv::usb::ERROR_PIPE);
    EXPECT_EQ(error_code([&] { ctl_out(d, 0x01, 0, 0, Bytes(65)); }), kv::usb::ERROR_PIPE);
    EXPECT_EQ(error_code([&] { ctl_out(d, 0x50, 512, 0); }), kv::usb::ERROR_PIPE);  // no BL2 yet
    EXPECT_EQ(board.wire().back().status, WireEntry::Status::Stall);
    EXPECT_EQ(ctl_in(d, 0x20, 0, 0, 8), DEFAULT_IDENTITY);  // still answers
}

TEST_F(VBoard, MemoryWritesMeetReads) {
    board.add();
    std::optional<Device> dev = open_board();
    Device& d = *dev;
    // Small path, with a chunk that crosses a page of the model.
    const Bytes small = pattern_bytes(64, 11);
    ctl_out(d, 0x01, 0xFFFA, 0x0FE0, small);
    EXPECT_EQ(ctl_in(d, 0x02, 0xFFFA, 0x0FE0, 64), small);
    EXPECT_EQ(board.memory(0xFFFA0FE0, 64), small);
    // writeReg (modify opcode 0) lands in the same memory.
    Bytes mod = le32(0x2000);
    for (uint32_t v : {0x12345678u, 0u, 0u}) {
        Bytes w = le32(v);
        mod.insert(mod.end(), w.begin(), w.end());
    }
    ctl_out(d, 0x04, 0, 0, mod);
    EXPECT_EQ(ctl_in(d, 0x02, 0, 0x2000, 4), (Bytes{0x78, 0x56, 0x34, 0x12}));

    // Large path: a write in two blocks, read back in two, and with the small path.
    const Bytes large = pattern_bytes(8192, 5);
    ctl_out(d, 0x11, 4096, 2, param_block(0xFFFA0000, 8192));
    EXPECT_EQ(bulk_write(d, Bytes(large.begin(), large.begin() + 4096)), 4096);
    EXPECT_EQ(bulk_write(d, Bytes(large.begin() + 4096, large.end())), 4096);
    EXPECT_EQ(board.memory(0xFFFA0000, 8192), large);
    ctl_out(d, 0x12, 4096, 2, param_block(0xFFFA0000, 8192));
    Bytes back = bulk_read(d, 4096);
    Bytes rest = bulk_read(d, 4096);
    back.insert(back.end(), rest.begin(), rest.end());
    EXPECT_EQ(back, large);
    EXPECT_EQ(ctl_in(d, 0x02, 0xFFFA, 0x1000, 16), Bytes(large.begin() + 4096, large.begin() + 4112));
    EXPECT_EQ(board.error(), "");

    // Interface 0 was claimed before the first request, once.
    const auto log = board.wire();
    EXPECT_EQ(log.front(), claim(0)) << to_string(log);
    EXPECT_EQ(std::count(log.begin(), log.end(), claim(0)), 1) << to_string(log);
    // ... and released when the device was dropped.
    board.clear_wire();
    dev.reset();
    EXPECT_EQ(board.wire(), std::vector<WireEntry>{release(0)}) << to_string(board.wire());
}

TEST_F(VBoard, BulkNobodyExpectsIsNeverAnswered) {
    board.add();
    Device d = open_board();
    EXPECT_EQ(error_code([&] { bulk_read(d, 64, EP_BULK_IN, 50); }), kv::usb::ERROR_TIMEOUT);
    EXPECT_EQ(error_code([&] { bulk_write(d, Bytes(64), EP_BULK_OUT, 50); }), kv::usb::ERROR_TIMEOUT);
    EXPECT_EQ(board.wire().back().status, WireEntry::Status::Cancelled);
    EXPECT_NE(board.error(), "");                                                      // the unexpected write is named
    EXPECT_EQ(error_code([&] { bulk_write(d, Bytes(4), 0x05); }), kv::usb::ERROR_IO);  // no such endpoint
}

// A bulk IN is a byte stream, as the kernel delivers it: a read of whole packets takes
// what it holds of the device's block and leaves the rest to the next read; a read
// that libusb splits into 16 KiB URBs gets the block across them and ends with its
// end; a read that ends inside a packet and meets more babbles. Nothing is written
// past the host's buffer.
TEST_F(VBoard, ABulkInIsAByteStreamAcrossUrbs) {
    board.add();
    const Bytes content = pattern_bytes(65535 * 2, 13);
    board.poke(0x100000, content);
    Device d = open_board();
    auto part = [&](size_t from, size_t n) {
        return Bytes(content.begin() + ptrdiff_t(from), content.begin() + ptrdiff_t(from + n));
    };
    struct Case {
        uint32_t block, blocks;
        std::vector<int> reads;   // lengths the host asks for, in order
        std::vector<size_t> got;  // what each gets, in stream order
        int code;                 // of the last read
    } cases[] = {
        {65535, 2, {65535, 65535}, {65535, 65535}, 0},  // 4 URBs each, the last 16383
        {20000, 1, {16384, 3616}, {16384, 3616}, 0},    // whole packets, then the rest
        {20000, 1, {65536}, {20000}, 0},                // split, ends short with the block
        {4096, 1, {2048, 2048}, {2048, 2048}, 0},
        {4096, 1, {1000}, {0}, kv::usb::ERROR_OVERFLOW},  // not whole packets: babble
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << ", first read " << c.reads[0]);
        ctl_out(d, 0x12, uint16_t(c.block), uint16_t(c.blocks), param_block(0x100000, c.blocks * c.block));
        size_t pos = 0;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            // A guard past the buffer shows any byte written beyond it.
            Bytes buf(size_t(c.reads[i]) + 64, 0xEE);
            int n = -1;
            const int code = error_code([&] { n = d.bulk_transfer(EP_BULK_IN, buf.data(), c.reads[i], 1000); });
            EXPECT_EQ(Bytes(buf.end() - 64, buf.end()), Bytes(64, 0xEE)) << "written past the buffer";
            if (i + 1 == c.reads.size() && c.code) {
                EXPECT_EQ(code, c.code);
                break;
            }
            ASSERT_EQ(code, 0);
            ASSERT_EQ(size_t(n), c.got[i]);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), part(pos, size_t(n)));
            pos += size_t(n);
        }
    }
    EXPECT_EQ(board.error(), "");
}

// ---- faults ----

// One board per case: one testbed at a time.
TEST(VBoardCases, FaultsGiveTheLayersErrorCodes) {
    struct Case {
        const char* name;
        Fault fault;
        bool bulk;  // the victim: a large read's first block, or an identify
        int code;
    };
    const Case cases[] = {
        {"no answer, bulk", no_answer(match::nth_bulk_in(1)), true, kv::usb::ERROR_TIMEOUT},
        {"no answer, control", no_answer(match::control(0x20)), false, kv::usb::ERROR_TIMEOUT},
        {"stall, bulk", stall(match::bulk_in_after(0x12)), true, kv::usb::ERROR_PIPE},
        {"stall, control", stall(match::control(0x20)), false, kv::usb::ERROR_PIPE},
        {"unplug, bulk", unplug_on(match::bulk_in()), true, kv::usb::ERROR_NO_DEVICE},
        {"unplug, control", unplug_on(match::control(0x20)), false, kv::usb::ERROR_NO_DEVICE},
        {"longer reply than asked", replace(match::bulk_in(), Bytes(65, 1)), true, kv::usb::ERROR_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard b;
        b.add();
        Device d = open_board();
        ctl_out(d, 0x12, 64, 2, param_block(0, 128));
        b.inject(c.fault);
        // Short limits only where nothing answers, so that a loaded machine cannot
        // turn an answer into a time-out.
        const unsigned limit = c.code == kv::usb::ERROR_TIMEOUT ? 100 : 2000;
        EXPECT_EQ(error_code([&] {
                      if (c.bulk)
                          bulk_read(d, 64, EP_BULK_IN, limit);
                      else
                          d.control_transfer(0xC0, 0x20, 0, 0, Bytes(8).data(), 8, limit);
                  }),
                  c.code);
        if (c.code == kv::usb::ERROR_NO_DEVICE) {
            EXPECT_FALSE(kv::usb::find_first(VID, PID));
            EXPECT_EQ(error_code([&] { ctl_in(d, 0x20, 0, 0, 8); }), kv::usb::ERROR_NO_DEVICE);
        } else {
            // The handle stays usable, and the fault was one-shot.
            EXPECT_EQ(ctl_in(d, 0x20, 0, 0, 8), DEFAULT_IDENTITY);
        }
    }
}

TEST_F(VBoard, ShortAndReplacedReplies) {
    board.add();
    Device d = open_board();
    board.inject(short_reply(match::control(0x20), 3));
    EXPECT_EQ(ctl_in(d, 0x20, 0, 0, 8), (Bytes{0x02, 0x04, 0x01}));
    board.inject(replace(match::control(0x20), {'o', 'k'}));
    EXPECT_EQ(ctl_in(d, 0x20, 0, 0, 8), (Bytes{'o', 'k'}));
    // A persistent fault keeps firing; the n-th counts from its injection.
    Fault f = short_reply(match::bulk_out(), 10);
    f.persistent = true;
    board.inject(f);
    ctl_out(d, 0x11, 64, 2, param_block(0x100, 128));
    // The board takes 10 bytes of each; the layer reports that as a failure.
    for (uint8_t seed : {1, 2}) {
        try {
            bulk_write(d, pattern_bytes(64, seed));
            ADD_FAILURE() << "a short write passed";
        } catch (const kv::usb::Error& e) {
            EXPECT_NE(std::string(e.what()).find("10 of 64 bytes taken"), std::string::npos) << e.what();
        }
    }
    board.clear_faults();
    board.inject(replace(match::nth_bulk_in(2), {'O', 'K', 'A'}));
    ctl_out(d, 0x12, 64, 2, param_block(0x100, 128));
    EXPECT_EQ(bulk_read(d, 64).size(), 64u);
    EXPECT_EQ(bulk_read(d, 64), (Bytes{'O', 'K', 'A'}));
    EXPECT_EQ(board.wire().back(), bulk_in(EP_BULK_IN, 64, {'O', 'K', 'A'}));
}

// ---- BL2 ----

// A host-side BL2 service written down plainly, to drive the board's BL2.
struct Bl2Host {
    Device& d;
    std::pair<uint32_t, uint32_t> fetch() {
        ctl_out(d, 0x50, 512, 0);
        Bytes r = bulk_read(d, 512);
        EXPECT_EQ(r.size(), 512u);
        EXPECT_EQ(std::string(r.begin(), r.begin() + 4), "AMLC");
        Bytes okay = {'O', 'K', 'A', 'Y'};
        okay.resize(16, 0);
        bulk_write(d, okay);
        auto u32 = [&](size_t i) { return uint32_t(r[i] | r[i + 1] << 8 | r[i + 2] << 16 | r[i + 3] << 24); };
        return {u32(8), u32(12)};
    }
    void transfer(uint16_t value, const Bytes& data) {
        ctl_out(d, 0x60, value, uint16_t(data.size() - 1));
        for (size_t pos = 0; pos < data.size(); pos += 16384)
            bulk_write(
                d, Bytes(data.begin() + ptrdiff_t(pos), data.begin() + ptrdiff_t(std::min(data.size(), pos + 16384))));
        Bytes ack = bulk_read(d, 16);
        EXPECT_EQ(std::string(ack.begin(), ack.begin() + 4), "OKAY");
    }
    // Serves one request; `seq` and `corrupt` let a test get it wrong on purpose.
    void serve(const Bytes& image, uint32_t length, uint32_t offset, uint8_t seq, bool corrupt = false) {
        const size_t from = std::min<size_t>(offset, image.size());
        const size_t to = std::min<size_t>(size_t(offset) + length, image.size());
        Bytes slice(image.begin() + ptrdiff_t(from), image.begin() + ptrdiff_t(to));
        if (corrupt) slice[slice.size() / 2] ^= 0x40;
        for (size_t pos = 0; pos < slice.size(); pos += 65536)
            transfer(uint16_t(pos / 512), Bytes(slice.begin() + ptrdiff_t(pos),
                                                slice.begin() + ptrdiff_t(std::min(slice.size(), pos + 65536))));
        uint32_t sum = 0;
        for (size_t i = 0; i < slice.size(); i += 4) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4 && i + k < slice.size(); ++k) w |= uint32_t(slice[i + k]) << (8 * k);
            sum += w;
        }
        Bytes amls(std::max<size_t>(16, std::min<size_t>(512, slice.size())), 0);
        if (slice.size() > 16) std::copy(slice.begin() + 16, slice.begin() + ptrdiff_t(amls.size()), amls.begin() + 16);
        memcpy(amls.data(), "AMLS", 4);
        amls[4] = seq;
        Bytes s = le32(sum);
        std::copy(s.begin(), s.end(), amls.begin() + 8);
        transfer(uint16_t(offset / 512), amls);
    }
    // The whole service; returns the number of requests served.
    unsigned run(const Bytes& image, int corrupt_seq = -1, int wrong_seq_at = -1) {
        std::pair<uint32_t, uint32_t> prev{~0u, ~0u};
        for (unsigned seq = 0; seq < 300; ++seq) {
            auto req = fetch();
            if (req == prev) return seq;
            prev = req;
            serve(image, req.first, req.second, uint8_t(int(seq) == wrong_seq_at ? seq + 1 : seq),
                  int(seq) == corrupt_seq);
        }
        ADD_FAILURE() << "BL2 never repeated a request";
        return 0;
    }
};

// n requests of 16 bytes each, all different.
std::vector<Bl2Request> many_requests(unsigned n) {
    std::vector<Bl2Request> script;
    for (unsigned i = 0; i < n; ++i) script.push_back({16, 16 * i});
    return script;
}

// One board per case: one testbed at a time.
TEST(VBoardCases, Bl2ChecksWhatTheHostSends) {
    const Bytes image = pattern_bytes(200000, 9);
    struct Case {
        const char* name;
        std::vector<Bl2Request> script;
        int corrupt_seq, wrong_seq_at;
        unsigned served;
        bool booted;
        const char* error;  // a piece of the error text
    };
    const Case cases[] = {
        // Two data transfers, then one reaching past the image's end, one at the end.
        {"served", {{70000, 0}, {1000, 199500}, {64, 200000}}, -1, -1, 3, true, ""},
        {"scripted repeat", {{100, 512}, {100, 512}}, -1, -1, 1, true, ""},
        {"a wrong data byte", {{70000, 65536}, {10, 0}}, 0, -1, 2, false, "transfer 0 byte 35000"},
        {"a wrong seq", {{10, 0}, {10, 16}}, -1, 1, 2, false, "AMLS seq is 2, expected 1"},
        // The seq byte does not wrap: the host cannot number a 257th request.
        {"a 257th request", many_requests(257), -1, -1, 257, false,
         "request 256 (length 16, offset 4096): AMLS seq is 0, expected 256, which one byte cannot hold"},
        {"256 requests", many_requests(256), -1, -1, 256, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard b;
        b.add();
        b.set_bl2(image, c.script);
        Device d = open_board();
        // Before the run request the ROM knows nothing of BL2.
        EXPECT_EQ(error_code([&] { ctl_out(d, 0x50, 512, 0); }), kv::usb::ERROR_PIPE);
        ctl_out(d, 0x05, 0xFFFA, 0, le32(0xFFFA0010));
        Bl2Host host{d};
        EXPECT_EQ(host.run(image, c.corrupt_seq, c.wrong_seq_at), c.served);
        EXPECT_EQ(b.bl2_served(), c.served);
        EXPECT_EQ(b.booted(), c.booted) << b.error();
        EXPECT_NE(b.error().find(c.error), std::string::npos) << b.error();
    }
}

TEST_F(VBoard, Bl2WithoutARequestTimesOut) {
    board.add();
    board.set_bl2(pattern_bytes(1000, 1), {{100, 0}});
    board.inject(no_bl2_request());
    Device d = open_board();
    ctl_out(d, 0x05, 0xFFFA, 0, le32(0xFFFA0010));
    ctl_out(d, 0x50, 512, 0);
    EXPECT_EQ(error_code([&] { bulk_read(d, 512, EP_BULK_IN, 100); }), kv::usb::ERROR_TIMEOUT);
    EXPECT_FALSE(board.booted());
    // The request comes once asked again; the data after it is still checked.
    Bl2Host host{d};
    EXPECT_EQ(host.run(pattern_bytes(1000, 1)), 1u);
    EXPECT_TRUE(board.booted()) << board.error();
}

TEST_F(VBoard, DataForTheRepeatSpoilsTheBoot) {
    board.add();
    const Bytes image = pattern_bytes(300, 4);
    board.set_bl2(image, {{100, 0}});
    Device d = open_board();
    ctl_out(d, 0x05, 0xFFFA, 0, le32(0xFFFA0010));
    Bl2Host host{d};
    EXPECT_EQ(host.run(image), 1u);
    ASSERT_TRUE(board.booted());
    host.serve(image, 100, 0, 1);
    EXPECT_FALSE(board.booted());
    EXPECT_NE(board.error().find("repeated request"), std::string::npos) << board.error();
}

// ---- the real tools ----

TEST_F(VBoard, LsusbListsTheBoardInBothModes) {
    board.add(usb_disk());
    board.add();
    ToolRun r = run_tool({"/usr/bin/lsusb"});
    EXPECT_EQ(r.status, 0);
    char line[64];
    snprintf(line, sizeof line, "Bus 201 Device %03u: ID 1b8e:2200", board.devnum(0));
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ID 1b8e:c003"), std::string::npos) << r.out;
}

TEST_F(VBoard, FastbootListsTheBoardInFastbootMode) {
    ToolRun none = run_tool({"/usr/bin/fastboot", "devices"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");

    board.add();  // a boot ROM beside it is not listed
    board.add(fastboot_mode());
    ToolRun r = run_tool({"/usr/bin/fastboot", "devices"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(FASTBOOT_SERIAL) + "\tfastboot\n");

    board.unplug(1);
    EXPECT_EQ(run_tool({"/usr/bin/fastboot", "devices"}).out, "");
}

// ---- waiting costs no CPU ----

TEST_F(VBoard, AnIdleWaitDoesNotSpin) {
    board.add();
    Device d = open_board();
    ctl_in(d, 0x20, 0, 0, 8);  // open before measuring
    auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    const double before = cpu();
    EXPECT_EQ(error_code([&] { bulk_read(d, 64, EP_BULK_IN, 300); }), kv::usb::ERROR_TIMEOUT);
    // A spinning wait burns about the whole 300 ms.
    EXPECT_LT(cpu() - before, 150.0);
}

// ---- the kernel's rules per open file ----

// Two handles are two open files: a claim is one file's alone, refused to the other
// with nothing sent, and free for it once released.
TEST_F(VBoard, AClaimBelongsToOneOpenFile) {
    board.add();
    std::optional<Device> first = open_board();
    Device second = open_board();
    EXPECT_EQ(ctl_in(*first, 0x20, 0, 0, 8), DEFAULT_IDENTITY);  // claims interface 0

    board.clear_wire();
    EXPECT_EQ(error_code([&] { ctl_in(second, 0x20, 0, 0, 8); }), kv::usb::ERROR_BUSY);
    WireEntry refused = claim(0);
    refused.status = WireEntry::Status::Refused;
    EXPECT_EQ(board.wire(), std::vector<WireEntry>{refused}) << to_string(board.wire());

    first.reset();  // releases and closes
    const Bytes block = pattern_bytes(64, 3);
    ctl_out(second, 0x11, 64, 1, param_block(0xFFFA0000, 64));
    EXPECT_EQ(bulk_write(second, block), 64);
    EXPECT_EQ(board.memory(0xFFFA0000, 64), block);
}

}  // namespace

// The operations of several transfers, through the real libusb against the virtual
// board: the large transfers without the data in memory at once, and the hook that
// runs between transfers, whose throw ends an operation with nothing more on the wire.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootrom/amlogic_soc.h"
#include "tests/support/virtual_board.h"

using namespace kv;
using namespace kv::bootrom;
namespace vb = kv::vboard;

namespace {

struct Halt : std::runtime_error {
    Halt() : std::runtime_error("halted") {}
};

// A streamed write and read carry what the whole forms carry: the same wire, the
// filled-up last block, the blocks in order.
TEST(Transfers, StreamedFormsCarryWhatTheWholeFormsCarry) {
    vb::VirtualBoard board;
    board.add();
    AmlogicSoC soc;
    const Bytes data = vb::pattern_bytes(64 * 5 + 10, 21);  // five blocks and a remainder

    soc.writeLargeMemory(0x1000, data, 64, true);
    const std::vector<vb::WireEntry> whole = board.transfers();
    board.clear_wire();
    std::vector<uint64_t> asked;
    soc.writeLargeMemory(
        0x1000, data.size(),
        [&](uint64_t pos, size_t n) {
            asked.push_back(pos);
            return ByteView(data).subspan(pos, n);
        },
        64, true);
    EXPECT_EQ(board.transfers(), whole);
    EXPECT_EQ(asked, (std::vector<uint64_t>{0, 64, 128, 192, 256, 320}));
    Bytes filled = data;
    filled.resize(64 * 6, 0);
    EXPECT_EQ(board.memory(0x1000, filled.size()), filled);

    Bytes back;
    soc.readLargeMemory(
        0x1000, filled.size(), [&](ByteView b) { back.insert(back.end(), b.begin(), b.end()); }, 64);
    EXPECT_EQ(back, filled);

    // A source that comes up short is an error, not a short block on the wire.
    board.clear_wire();
    EXPECT_THROW(soc.writeLargeMemory(
                     0x1000, 128, [&](uint64_t, size_t) { return ByteView(data).first(10); }, 64),
                 ValueError);
    EXPECT_EQ(board.transfers().size(), 1u);  // the control request alone
}

// The hook runs before each transfer of the operation; the k-th call throws. The
// wire must end where it stood then, and the hook must have run past the first
// transfer (the operation was stopped in its middle).
TEST(Transfers, WhatTheHookThrowsEndsTheOperationThere) {
    const Bytes image = vb::pattern_bytes(300000, 22);
    struct Case {
        const char* what;
        unsigned throw_at;
        std::function<void(AmlogicSoC&)> op;
    };
    const std::vector<Case> cases = {
        {"large write", 5, [](AmlogicSoC& s) { s.writeLargeMemory(0x1000, vb::pattern_bytes(64 * 16, 1), 64); }},
        {"large read", 5, [](AmlogicSoC& s) { s.readLargeMemory(0x1000, 64 * 16, 64); }},
        {"streamed read", 9,
         [](AmlogicSoC& s) {
             s.readLargeMemory(
                 0x1000, 64 * 16, [](ByteView) {}, 64);
         }},
        {"small writes", 3, [](AmlogicSoC& s) { s.writeMemory(0x1000, vb::pattern_bytes(640, 2)); }},
        {"small reads", 3, [](AmlogicSoC& s) { s.readMemory(0x1000, 640); }},
        // A BL2 request of 200000 bytes: four transfers of 64 KiB in pieces of 16 KiB.
        {"BL2 data", 7,
         [&](AmlogicSoC& s) {
             s.run(0xFFFA0000);
             s.getBootAMLC();
             s.writeAMLCData(0, 65536, ByteView(image).subspan(65536, 200000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vb::VirtualBoard board;
        board.add();
        board.set_bl2(image, {{200000, 65536}});
        AmlogicSoC soc;
        unsigned calls = 0;
        size_t wire_then = 0;
        soc.between_transfers = [&] {
            if (++calls == c.throw_at) {
                wire_then = board.transfers().size();
                throw Halt();
            }
        };
        EXPECT_THROW(c.op(soc), Halt);
        EXPECT_EQ(calls, c.throw_at);
        EXPECT_GT(wire_then, 1u);
        EXPECT_EQ(board.transfers().size(), wire_then) << vb::to_string(board.transfers());
    }
}

}  // namespace

// The wire formats apart from the wire: arithmetic that would take minutes to show
// through the emulated bus, and the checksum.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bootrom/usb.h"
#include "bootrom/wire.h"

using namespace kv;
using namespace kv::bootrom;

namespace {
Bytes bytes(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}
}  // namespace

TEST(Checksum, SumsLittleEndianWordsWithZeroFilledTail) {
    struct Case {
        Bytes data;
        uint32_t sum;
    } cases[] = {
        {{}, 0},
        {bytes({0x61, 0x62, 0x63, 0x64}), 0x64636261},
        {bytes({0x61, 0x62, 0x63, 0x64, 0x65}), 0x646362C6},
        {bytes({0x61, 0x62, 0x63}), 0x00636261},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}), 0},  // wraps modulo 2^32
        {bytes({1, 0, 0, 0, 2, 0, 0, 0, 0x03, 0x01}), 0x00000106},     // two words and a two-byte tail
    };
    for (const Case& c : cases) EXPECT_EQ(wire::amls_checksum(c.data), c.sum) << c.data.size();
}

TEST(LargeSplit, CutsAtMaxBlockCount) {
    using V = std::vector<uint64_t>;
    EXPECT_EQ(wire::large_split(0, 64), V{});
    EXPECT_EQ(wire::large_split(65535ull * 64, 64), V{65535ull * 64});
    EXPECT_EQ(wire::large_split(65536ull * 64, 64), (V{65535ull * 64, 64}));
    EXPECT_EQ(wire::large_split(65536ull * 4096, 4096), (V{65535ull * 4096, 4096}));
    // 65536 blocks and 10 bytes: the second transfer is 74 bytes, which the write refuses.
    EXPECT_EQ(wire::large_split(65536ull * 64 + 10, 64), (V{65535ull * 64, 74}));
    EXPECT_EQ(wire::large_split(65536, 4096), V{65536});
}

TEST(ParamBlock, RefusesValuesBeyond32Bits) {
    wire::Block16 b = wire::large_param_block(0xFFFA0000, 65536);
    EXPECT_EQ(Bytes(b.begin(), b.end()),
              bytes({0x00, 0x00, 0xFA, 0xFF, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_NO_THROW(wire::large_param_block(0xFFFFFFFF, 0xFFFFFFFF));
    EXPECT_THROW(wire::large_param_block(0x100000000ull, 16), ValueError);
    EXPECT_THROW(wire::large_param_block(0, 0x100000000ull), ValueError);
    EXPECT_THROW(wire::check_block_length(0), ValueError);
    EXPECT_THROW(wire::check_block_length(65536), ValueError);
    EXPECT_NO_THROW(wire::check_block_length(65535));
}

TEST(Render, ShowsPrintableBytesAndEscapesTheRest) {
    EXPECT_EQ(wire::render(bytes({'A', 'M', 'L', 'S', 0, 0x7F, '\\'})), "AMLS\\x00\\x7f\\x5c");
    EXPECT_EQ(wire::render({}), "(no bytes)");
}

// A refused open is the one failure a new user meets first: its message must lead to
// the fix that ships with us.
TEST(UsbError, AccessRefusedNamesTheRuleAndWhereTheReadmeTellsOfIt) {
    const usb::Error e(usb::ERROR_ACCESS, "opening the USB device");
    const std::string what = e.what();
    EXPECT_EQ(std::string(e.name()), "LIBUSB_ERROR_ACCESS");
    EXPECT_NE(what.find("opening the USB device failed: LIBUSB_ERROR_ACCESS"), std::string::npos) << what;
    EXPECT_NE(what.find("70-kv-usb-boot-helper.rules"), std::string::npos) << what;
    EXPECT_NE(what.find("\"Access to the board\""), std::string::npos) << what;

    const std::string root = std::string(KV_TEST_SOURCE_DIR) + "/..";
    std::ifstream readme(root + "/README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("## Access to the board"), std::string::npos);
    EXPECT_NE(text.find("packaging/udev/70-kv-usb-boot-helper.rules"), std::string::npos);
    EXPECT_TRUE(std::ifstream(root + "/packaging/udev/70-kv-usb-boot-helper.rules").good());

    // Other failures carry no such hint.
    EXPECT_EQ(std::string(usb::Error(usb::ERROR_TIMEOUT, "x").what()).find("udev"), std::string::npos);
}

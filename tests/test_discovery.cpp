// The rules by which boards are told apart: what counts as the board in a fastboot
// listing, what a port path is, and the order boards are listed in.
#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <vector>

#include "board/discovery.h"

namespace {

using kv::board::FastbootDevice;

TEST(Discovery, TheBoardIsAWholeBoardSerialOnly) {
    const struct {
        const char* serial;
        bool board;
    } cases[] = {
        {"AMLG12A-KELMO-VESK", true},
        {"1234567890", true},
        {"XAMLG12A-KELMO-VESKX", false},
        {"01234567890ABC", false},
        {"amlg12a-kelmo-vesk", false},
        {"AMLG12A-KELMO-VES", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::board::is_board_serial(c.serial), c.board) << c.serial;
}

TEST(Discovery, AListingGivesEachDeviceItsSerialAndPort) {
    const QString listing =
        "AMLG12A-KELMO-VESK     fastboot usb:201-10\n"
        "\n"
        "ZY22BYSTND\tfastboot usb:1-4.2\r\n"
        "1234567890 fastboot\n";
    const std::vector<FastbootDevice> d = kv::board::parse_fastboot_devices(listing);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].serial, "AMLG12A-KELMO-VESK");
    EXPECT_EQ(d[0].port, "201-10");
    EXPECT_EQ(d[1].serial, "ZY22BYSTND");
    EXPECT_EQ(d[1].port, "1-4.2");  // a Windows tool's CR LF is no part of it
    EXPECT_EQ(d[2].serial, "1234567890");
    EXPECT_EQ(d[2].port, "");  // where the tool tells no port
}

TEST(Discovery, APortPathIsTheKernelsNameAndNothingElse) {
    for (const char* good : {"1-4", "1-4.2", "201-10", "3-1.2.3.4"}) EXPECT_TRUE(kv::board::is_port_path(good)) << good;
    for (const char* bad :
         {"", "bogus", "../x", "1-4/../..", "/sys/bus/usb", "1-", "-4", "1-4.", "1-4..2", "1 -4", "1-4\n", "usb:1-4"})
        EXPECT_FALSE(kv::board::is_port_path(bad)) << bad;
}

TEST(Discovery, PortsSortInTheKernelsNumericOrder) {
    std::vector<QString> ports = {"201-10", "201-2", "2-1", "201-1.2", "201-1", "", "10-1"};
    std::stable_sort(ports.begin(), ports.end(), kv::board::port_less);
    EXPECT_EQ(ports, (std::vector<QString>{"2-1", "10-1", "201-1", "201-1.2", "201-2", "201-10", ""}));
}

}  // namespace

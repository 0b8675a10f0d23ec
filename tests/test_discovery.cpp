// The rules by which boards are told apart, as pure functions: what counts as the
// board in a fastboot listing, what a port path is, how the boards are looked at, and
// which board an action may go to.
#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <vector>

#include "board/discovery.h"
using kv::fastboot::ListedDevice;
using kv::fastboot::parse_devices;

namespace {

using namespace kv::board;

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
    for (const auto& c : cases) EXPECT_EQ(is_board_serial(c.serial), c.board) << c.serial;
}

// Each line is read from its end: usb:PATH, the state, then the serial with its
// padding trimmed, compared whole.
TEST(Discovery, AListingLineIsReadFromItsEnd) {
    const QString digits(100000, QLatin1Char('1'));
    const struct {
        QString line;
        bool board;
        const char* serial;
        const char* port;  // a board's
    } cases[] = {
        {"AMLG12A-KELMO-VESK     fastboot usb:201-10", true, "AMLG12A-KELMO-VESK", "201-10"},
        {"AMLG12A-KELMO-VESK\tfastboot usb:1-4.2\r", true, "AMLG12A-KELMO-VESK", "1-4.2"},
        {"1234567890 fastboot", true, "1234567890", ""},  // where the tool tells no port
        {"ZY22BYSTND             fastboot usb:1-4", false, "ZY22BYSTND", ""},
        // A serial that holds blanks is whole up to its padding.
        {"AMLG12A-KELMO-VESK X   fastboot usb:201-2", false, "AMLG12A-KELMO-VESK X", ""},
        {"AMLG12A-KELMO-VESK\tX fastboot usb:201-2", false, "AMLG12A-KELMO-VESK\tX", ""},
        {" AMLG12A-KELMO-VESK    fastboot usb:201-2", false, " AMLG12A-KELMO-VESK", ""},
        {"AMLG12A-KELMO-VESK fastboot fastboot usb:201-2", false, "AMLG12A-KELMO-VESK fastboot", ""},
        // A path that is no port path makes the line no device at all.
        {"AMLG12A-KELMO-VESK fastboot usb:../../x", false, "AMLG12A-KELMO-VESK", ""},
        {"AMLG12A-KELMO-VESK fastboot usb:-s", false, "AMLG12A-KELMO-VESK", ""},
        {"AMLG12A-KELMO-VESK fastboot usb:1-4\x1b[2J", false, "AMLG12A-KELMO-VESK", ""},
        {QStringLiteral("AMLG12A-KELMO-VESK fastboot usb:\uFF12\uFF10\uFF11-\uFF11"), false, "AMLG12A-KELMO-VESK", ""},
        {"AMLG12A-KELMO-VESK fastboot usb:1-" + digits, false, "AMLG12A-KELMO-VESK", ""},
        {"AMLG12A-KELMO-VESK", false, "", ""},
        {"fastboot usb:201-1", false, "", ""},
    };
    for (const auto& c : cases) {
        const std::vector<ListedDevice> d = parse_devices(c.line + "\n");
        ASSERT_EQ(d.size(), 1u) << c.line.left(60).toStdString();
        EXPECT_EQ(is_listed_board(d[0]), c.board) << c.line.left(60).toStdString();
        if (*c.serial) {
            EXPECT_EQ(d[0].serial, QString::fromUtf8(c.serial)) << c.line.left(60).toStdString();
        }
        if (c.board) {
            EXPECT_EQ(d[0].path, QString::fromUtf8(c.port));
        }
    }
    EXPECT_TRUE(parse_devices("\n  \r\n").empty());
}

TEST(Discovery, APortPathIsTheKernelsNameAndNothingElse) {
    for (const char* good : {"1-4", "1-4.2", "201-10", "3-1.2.3.4", "1-1.2.3.4.5.6.7"})
        EXPECT_TRUE(is_port_path(good)) << good;
    for (const char* bad : {"", "bogus", "../x", "1-4/../..", "/sys/bus/usb", "1-", "-4", "1-4.", "1-4..2", "1 -4",
                            "1-4\n", "usb:1-4", "1-4-2", "1234-1", "1-1.2.3.4.5.6.7.8", "-s"})
        EXPECT_FALSE(is_port_path(bad)) << bad;
}

TEST(Discovery, PortsSortInTheKernelsNumericOrder) {
    std::vector<QString> ports = {"201-10", "201-2", "2-1", "201-1.2", "201-1", "", "10-1"};
    std::stable_sort(ports.begin(), ports.end(), port_less);
    EXPECT_EQ(ports, (std::vector<QString>{"2-1", "10-1", "201-1", "201-1.2", "201-2", "201-10", ""}));

    // The same order for boards, and each port's modes in the enum's order.
    std::vector<Board> boards = {{Mode::usbdisk, "201-10", {}},
                                 {Mode::fastboot, "", "1234567890"},
                                 {Mode::fastboot, "201-2", "AMLG12A-KELMO-VESK"},
                                 {Mode::maskrom, "201-2", {}}};
    sort_boards(boards);
    EXPECT_EQ(boards[0].port, "201-2");
    EXPECT_EQ(boards[0].mode, Mode::maskrom);
    EXPECT_EQ(boards[1].mode, Mode::fastboot);
    EXPECT_EQ(boards[2].port, "201-10");
    EXPECT_EQ(boards[3].port, "");
}

TEST(Discovery, ARefusalNamesTenPortsAtMost) {
    std::vector<Board> boards;
    for (int i = 1; i <= 12; ++i) boards.push_back({Mode::maskrom, QStringLiteral("1-%1").arg(i), {}});
    EXPECT_EQ(port_list(boards), "1-1, 1-2, 1-3, 1-4, 1-5, 1-6, 1-7, 1-8, 1-9, 1-10 and 2 more");
    EXPECT_EQ(port_list(boards, 2), "1-1, 1-2 and 10 more");
    boards.resize(2);
    EXPECT_EQ(port_list(boards, 2), "1-1, 1-2");
}

TEST(Discovery, DeviceTextIsShownEscaped) {
    EXPECT_EQ(shown(QStringLiteral("a\u202Eb\x1b[2Jc\u2066\n")), "a\\u{202e}b\\x1b[2Jc\\u{2066}\\x0a");
    // The last C0 control as well as the first, DEL and C1.
    EXPECT_EQ(shown(QStringLiteral("\x1f \x7f\u0085")), "\\x1f \\x7f\\x85");
    EXPECT_EQ(shown(QString(1000, 'x'), 5), "xxxxx...");
    EXPECT_EQ(shown(QStringLiteral("1-4.2 \u00e9")), QStringLiteral("1-4.2 \u00e9"));
}

// ---- the look and the choice, on listings made by hand

Found listing(const QString& text, std::vector<Board> usb = {}) {
    Found f;
    f.listed = parse_devices(text);
    for (const ListedDevice& d : f.listed)
        if (is_listed_board(d)) f.boards.push_back({Mode::fastboot, d.path, d.serial});
    for (Board& b : usb) f.boards.push_back(b);
    sort_boards(f.boards);
    return f;
}

TEST(Discovery, ABoardIsAPortInTheHighestOfItsModes) {
    const Board rom1{Mode::maskrom, "201-1", {}};
    const Board rom2{Mode::maskrom, "201-2", {}};
    // One port in two modes is one board, shown in the higher.
    Sight s = look(listing("AMLG12A-KELMO-VESK fastboot usb:201-1\n", {rom1}));
    ASSERT_EQ(s.kind, Sight::Kind::one);
    EXPECT_EQ(s.mode(), Mode::fastboot);
    EXPECT_TRUE(s.in(Mode::maskrom));
    // Two ports are two boards, whatever their modes; --port leaves one.
    const Found two = listing("AMLG12A-KELMO-VESK fastboot usb:201-2\n", {rom1});
    s = look(two);
    ASSERT_EQ(s.kind, Sight::Kind::several);
    ASSERT_EQ(s.boards.size(), 2u);
    EXPECT_EQ(s.boards[0].mode, Mode::maskrom);
    EXPECT_EQ(s.boards[1].mode, Mode::fastboot);
    s = look(two, "201-2");
    ASSERT_EQ(s.kind, Sight::Kind::one);
    EXPECT_EQ(s.mode(), Mode::fastboot);
    EXPECT_EQ(look(two, "201-3").kind, Sight::Kind::none);
    // Devices of no known port cannot be told to be one board.
    EXPECT_EQ(look(listing("1234567890 fastboot\n1234567890 fastboot\n")).kind, Sight::Kind::several);
    EXPECT_EQ(look(listing("", {rom1, rom2})).kind, Sight::Kind::several);
}

TEST(Discovery, AnActionGoesOnlyWhereItsAddressNamesTheBoardAlone) {
    using O = Choice::Outcome;
    const QString board = "AMLG12A-KELMO-VESK     fastboot usb:201-1\n";
    const Board rom1{Mode::maskrom, "201-1", {}};
    const struct {
        const char* what;
        Found found;
        Mode wanted;
        QString port;
        O outcome;
        const char* why;  // in the choice's why, or the board's port when chosen
    } cases[] = {
        {"the board alone", listing(board), Mode::fastboot, "", O::chosen, "201-1"},
        {"a phone beside it", listing(board + "ZY22BYSTND fastboot usb:201-2\n"), Mode::fastboot, "", O::chosen,
         "201-1"},
        {"a serial that is the board's address", listing("usb:201-1 fastboot usb:201-2\n" + board), Mode::fastboot,
         "", O::ambiguous, "the device at 201-2 has the serial 'usb:201-1'"},
        {"any serial that begins with usb:", listing(board + "usb:9-9 fastboot usb:201-2\n"), Mode::fastboot, "",
         O::ambiguous, "'usb:9-9'"},
        {"a line that cannot be read", listing(board + "AMLG12A-KELMO-VESK fastboot usb:-s\n"), Mode::fastboot, "",
         O::ambiguous, "('AMLG12A-KELMO-VESK fastboot usb:-s')"},
        {"an escape in a line", listing(board + "X fastboot usb:\x1b[2J\n"), Mode::fastboot, "", O::ambiguous,
         "usb:\\x1b[2J"},
        {"named by its port", listing(board + "ZY22BYSTND fastboot usb:201-2\n"), Mode::fastboot, "201-1",
         O::chosen, "201-1"},
        {"a phone's port named", listing(board + "AMLG12A-KELMO-VESK X fastboot usb:201-2\n"), Mode::fastboot,
         "201-2", O::no_board_at_port, ""},
        {"the look-alike alone", listing("XAMLG12A-KELMO-VESKX fastboot usb:201-2\n"), Mode::fastboot, "",
         O::no_board, ""},
        {"two boards", listing(board + "AMLG12A-KELMO-VESK fastboot usb:201-2\n"), Mode::fastboot, "", O::several,
         ""},
        {"no port told, one serial", listing("1234567890 fastboot\n"), Mode::fastboot, "", O::chosen, ""},
        {"the board in Maskrom mode, erased", listing("", {rom1}), Mode::fastboot, "", O::other_mode, ""},
        {"the board in fastboot mode, run", listing(board), Mode::maskrom, "", O::other_mode, ""},
        {"one port in both modes, run", listing(board, {rom1}), Mode::maskrom, "", O::chosen, "201-1"},
    };
    for (const auto& c : cases) {
        const Choice got = choose(c.found, c.wanted, c.port);
        EXPECT_EQ(int(got.outcome), int(c.outcome)) << c.what << ": " << got.why.toStdString();
        if (c.outcome == O::chosen && *c.why) {
            EXPECT_EQ(got.board.port, c.why) << c.what;
        }
        if (c.outcome == O::ambiguous) {
            EXPECT_TRUE(got.why.contains(c.why)) << c.what << ": " << got.why.toStdString();
        }
        if (c.outcome == O::other_mode) {
            EXPECT_NE(got.board.mode, c.wanted) << c.what;
        }
    }
    // A mode that cannot be seen is said, not taken for no board.
    Found blind = listing("", {rom1});
    blind.fastboot_missing = true;
    const Choice c = choose(blind, Mode::fastboot);
    EXPECT_EQ(c.outcome, O::blind);
    EXPECT_TRUE(c.tool_missing);
}

}  // namespace

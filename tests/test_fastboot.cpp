// The fastboot tool through a script in its place on PATH: the arguments it is given,
// the report that comes back, and the line that tells why it failed.
#include <gtest/gtest.h>

#include "fastboot/fastboot.h"
#include "tests/support/tool_util.h"

#include <QByteArray>
#include <QFile>

#include <string>

using namespace kv::tooltest;

namespace {

class Fastboot : public ToolsOnPath {};

TEST_F(Fastboot, TrimsTheReportAndMergesStandardError) {
    write_tool(bin_, "fastboot", " \t\r\n1234567890\tfastboot\r\n  inner\n", "OKAY [  0.010s]\n\n");
    EXPECT_EQ(kv::fastboot::run("devices"), "1234567890\tfastboot\r\n  inner\nOKAY [  0.010s]");
    EXPECT_EQ(read_file(bin_ + "/.fastboot.args"), "[devices]");

    kv::fastboot::run("oem store  init 3");
    EXPECT_EQ(read_file(bin_ + "/.fastboot.args"), "[oem][store][init][3]");
}

TEST_F(Fastboot, IsLookedUpAtEveryCall) {
    const QString other = mkdir(NASTY_NAME);
    write_tool(bin_, "fastboot", "one");
    write_tool(other, "fastboot", "two");
    EXPECT_EQ(kv::fastboot::run("devices"), "one");
    set_path(other + ":" + bin_);
    EXPECT_EQ(kv::fastboot::run("devices"), "two");
    ASSERT_TRUE(QFile::remove(other + "/fastboot"));
    EXPECT_EQ(kv::fastboot::run("devices"), "one");
    ASSERT_TRUE(QFile::remove(bin_ + "/fastboot"));
    EXPECT_EQ(message_of([] { kv::fastboot::run("devices"); }), "fastboot: not found on PATH");
}

// The cause carries the line that tells: the device's refusal where fastboot reports
// one, which is not its last line, else the last line it printed.
TEST_F(Fastboot, FailureReachesTheCaller) {
    const struct {
        const char* printed;
        const char* message;
    } cases[] = {
        {"", "fastboot: exited with status 1"},
        {"FAILED (remote: 'unknown command')\n", "fastboot: exited with status 1: FAILED (remote: 'unknown command')"},
        {"Erasing 'bootloader'    FAILED (remote: 'the device is locked')\nfastboot: error: Command failed\n\n",
         "fastboot: exited with status 1: FAILED (remote: 'the device is locked')"},
        {"< waiting >\nfastboot: usage: no command\n", "fastboot: exited with status 1: fastboot: usage: no command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        write_tool(bin_, "fastboot", "", c.printed, 1);
        EXPECT_EQ(message_of([] { kv::fastboot::run("erase bootloader"); }), c.message);
    }
}

}  // namespace

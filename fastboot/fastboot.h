// The fastboot tool: one command run to its end, and its device listing read.
#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

#include <vector>

#include "system/process.h"

namespace kv::fastboot {

// One fastboot command, its words split at blanks; the tool's report (stdout and
// stderr merged) with white space trimmed from both ends. Throws ToolError.
QString run(const QString& cmd, int timeout_ms = system::COMMAND_TIMEOUT_MS);
// The same with the tool's arguments given apart ("-s", serial, words...).
QString run(const QStringList& args, int timeout_ms);

// The interface through which fastboot speaks to a device: a device without one is
// never in its listing.
inline constexpr uint8_t FASTBOOT_CLASS = 0xff, FASTBOOT_SUBCLASS = 0x42, FASTBOOT_PROTOCOL = 0x03;
// Whether the tool lists only the devices with that interface: so on Linux. On Windows
// it lists what its own driver's interface shows, which the USB descriptors do not tell.
bool lists_only_that_interface();

// One line of `fastboot devices -l`: "SERIAL<padding> STATE usb:PATH", or without the
// path where the tool tells none (Windows). A serial may hold blanks, so the line is
// read from its end: the last word, when it starts with "usb:", is the path; the word
// before it the state; the rest, its padding trimmed, the serial. A line of no such
// shape keeps only its text.
struct ListedDevice {
    QString line;    // as the tool printed it, its line break and a CR removed
    bool readable = false;
    QString serial;
    QString state;
    bool has_path = false;
    QString path;    // after "usb:", unchecked
};
std::vector<ListedDevice> parse_devices(const QString& listing);

// `fastboot devices -l`, read. Throws ToolError.
std::vector<ListedDevice> list_devices(int timeout_ms = system::LISTING_TIMEOUT_MS);

}  // namespace kv::fastboot

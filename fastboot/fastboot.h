// The fastboot tool: one command run to its end, and its device listing read.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

#include "system/process.h"

namespace kv::board {

// One fastboot command, its words split at blanks; the tool's report (stdout and
// stderr merged) with white space trimmed from both ends. Throws ToolError.
QString fastboot(const QString& cmd, int timeout_ms = COMMAND_TIMEOUT_MS);
// The same with the tool's arguments given apart ("-s", serial, words...).
QString fastboot(const QStringList& args, int timeout_ms);

// The board's serial numbers in the fastboot device list, in the order tried.
extern const QStringList serials;

// Whether s is one of the board's serials, whole and in its case. A phone whose serial
// merely contains one ("XAMLG12A-KELMO-VESKX") is not the board.
bool is_board_serial(const QString& s);

// One line of `fastboot devices -l`: the serial, and the port path after "usb:",
// empty where the tool does not tell it.
struct FastbootDevice {
    QString serial;
    QString port;
};
std::vector<FastbootDevice> parse_fastboot_devices(const QString& listing);

// The boards in one `fastboot devices -l` (run for at most LISTING_TIMEOUT_MS), every
// device whose serial is not a board serial left out. Throws ToolError.
std::vector<FastbootDevice> listed_boards();

}  // namespace kv::board

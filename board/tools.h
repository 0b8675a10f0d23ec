// The program's own directory, the external tools and the three board-state probes.
#pragma once

#include "board/process.h"
#include "bootrom/ids.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace kv::board {

// How long a probe's tool may run before it is killed, reaped and counted as failed.
// A probe runs on the window's thread, which waits for it. Under the virtual board
// the real `fastboot devices` takes 9-17 ms and `lsusb` 7-12 ms (median), at most
// 47 ms with the machine loaded over twice its cores (kv_bench "tool start"): 500 ms
// is ten times the worst seen, so a slow machine does not make the mode flicker,
// while a hung tool holds the window for half a second per check instead of seconds.
inline constexpr int PROBE_TIMEOUT_MS = 500;

// The commands that erase the board's boot loader through fastboot, in order.
extern const QStringList erase_commands;

// The board's serial numbers in the fastboot device list, in the order tried.
extern const QStringList serials;
inline constexpr uint16_t ud_vid = ids::DISK_VID;
inline constexpr uint16_t ud_pid = ids::DISK_PID;

// Fixes basedir, the program's own directory (the window and the command line
// pass QCoreApplication::applicationDirPath()). A relative path is made absolute
// against the current directory. Until set, basedir is the current directory.
void set_basedir(const QString& dir);
QString basedir();
// basedir and filename joined with the platform's separator ('\\' on Windows,
// where basedir is kept in native form), neither checked nor normalised.
QString get_path(const QString& filename);

// One fastboot command, its words split at blanks; the tool's report (stdout and
// stderr merged) with white space trimmed from both ends. Throws ToolError.
QString fastboot(const QString& cmd, int timeout_ms = COMMAND_TIMEOUT_MS);
// The same with the tool's arguments given apart ("-s", serial, words...).
QString fastboot(const QStringList& args, int timeout_ms);

// Whether the tool ("fastboot", "lsusb") is where the program takes it from; and
// "fastboot not found on PATH" (on Windows, the path it looked at), for saying so.
bool tool_found(const QString& name);
QString tool_location(const QString& name);

// "1b8e:2200", or "VendorID:1b8e ProductID:2200" on Windows.
QString usbdisk_id_text();

// The probes never throw: any failure means the board is not in that mode.
bool aml_ready();
bool is_fastboot();
bool is_usbdisk();

// The same probes, also telling why an answer is false because something failed:
// *why gets the failure's message, or is cleared when the probe ran cleanly.
// For diagnostics (the command line, tests); why may be null.
bool probe_aml_ready(QString* why);
bool probe_fastboot(QString* why);
// Also tells, in *found, the serial it recognised the board by (the first of serials
// that the listing holds), or clears it.
bool probe_fastboot(QString* why, QString* found);
bool probe_usbdisk(QString* why);

}  // namespace kv::board

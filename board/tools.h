// The three board-state probes: is the board in Maskrom, fastboot or USB disk mode.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace kv::board {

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
// Also tells, in *found, the serial it recognised the board by, or clears it. A
// device is the board only when its serial is a board serial, whole, as discover()
// reads the listing.
bool probe_fastboot(QString* why, QString* found);
bool probe_usbdisk(QString* why);

}  // namespace kv::board

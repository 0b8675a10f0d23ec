// Erasing the board's boot loader through fastboot, every command addressed to one
// board alone: fastboot without -s takes whichever device it lists first, which may
// be a phone or another board on the same computer, and every board of this model
// carries the same serial. So a board is named by its USB port wherever the tool
// tells it, and an Erase that is not told which of several boards refuses.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "fastboot/fastboot.h"

namespace kv::board {

// The commands that erase the board's boot loader through fastboot, in order.
extern const QStringList erase_commands;

// How long one erase command may run. A healthy board answers the unlocks and the
// reboot at once, erases its 4 MiB boot-loader copies in well under a second, and
// sets its whole store up again within seconds to some tens of seconds on a large
// eMMC; one minute lies beyond all of these, and it bounds the time the window
// waits on a board that has stopped answering.
inline constexpr int ERASE_COMMAND_TIMEOUT_MS = 60000;

// The board an Erase goes to. fastboot is told its port (-s usb:PORT); only where
// the tool tells no port (Windows) its serial, which then only one device carries.
struct EraseTarget {
    QString port;
    QString serial;
    QString address() const;  // what follows -s
};

// Whether the board is still listed as it was: a board serial at its port (or, with
// no port known, its serial on exactly one device). A listing that fails counts as
// gone. False sets why ("the board has gone: ...").
bool still_listed(const EraseTarget& target, QString& why);

// The tool's arguments for one command to that device alone.
QStringList addressed_to(const QString& address, const QString& cmd);

// One command of the erase command list, as it went.
struct EraseStep {
    QString command;
    QStringList args;  // as the tool was given them
    bool ok = false;
    QString text;   // ok: the tool's report
    QString cause;  // failed: why
};

struct EraseEnd {
    int failed = 0;        // commands that failed
    QStringList not_sent;  // empty unless the board went away
    QString why;           // why they were not sent
};

struct EraseHooks {
    // Before each command is run, with the tool's arguments: what goes out, to whom.
    std::function<void(const QStringList& args)> sending;
    // After each command.
    std::function<void(const EraseStep&)> done;
};

// Sends the erase command list to the target. A command the board refuses is
// followed by the next one. Once the board has gone (it is no longer listed as it
// was, or a command ran past timeout_ms) nothing more is sent. Throws Stopped
// (system/stop.h) when a stop signal arrives.
EraseEnd erase_board(const EraseTarget& target, const EraseHooks& hooks, int timeout_ms = ERASE_COMMAND_TIMEOUT_MS);

// The same for any way of naming the device to fastboot's -s, with the check that it
// is still there (false sets why).
EraseEnd erase_device(const QString& address, const std::function<bool(QString& why)>& still_there,
                      const EraseHooks& hooks, int timeout_ms = ERASE_COMMAND_TIMEOUT_MS);

}  // namespace kv::board

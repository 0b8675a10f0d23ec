// Erasing the board's boot loader through fastboot, every command addressed to the
// board alone: fastboot without -s takes whichever device it lists first, which may
// be a phone or another board on the same computer.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kv::board {

// How long one erase command may run. A healthy board answers the unlocks and the
// reboot at once, erases its 4 MiB boot-loader copies in well under a second, and
// sets its whole store up again within seconds to some tens of seconds on a large
// eMMC; one minute lies beyond all of these, and it bounds the time the window
// waits on a board that has stopped answering.
inline constexpr int ERASE_COMMAND_TIMEOUT_MS = 60000;

// The board's serial in a `fastboot devices` listing: the first of `serials`, in
// their order, that is the whole serial of a listed device. A device whose serial
// only contains one of them is not the board.
std::optional<QString> board_serial(const QString& devices);

// Lists the fastboot devices and picks the board's serial from the listing. Throws
// ToolError when the listing fails.
std::optional<QString> find_board_serial();

// The tool's arguments for one command to the device with this serial alone.
QStringList addressed_to(const QString& serial, const QString& cmd);

// One command of the erase command list, as it went.
struct EraseStep {
    QString command;
    bool ok = false;
    QString text;   // ok: the tool's report
    QString cause;  // failed: why
};

struct EraseEnd {
    QStringList not_sent;  // empty unless the board went away
    QString why;           // why they were not sent
};

// Sends the erase command list to the board with this serial and hands each step to
// `step` as it ends. A command the board refuses is followed by the next one. Once
// the board has gone (fastboot no longer lists it, or a command ran past timeout_ms)
// nothing more is sent. Throws Stopped (board/stop.h) when a stop signal arrives.
EraseEnd erase_board(const QString& serial, const std::function<void(const EraseStep&)>& step,
                     int timeout_ms = ERASE_COMMAND_TIMEOUT_MS);

// The same for any way of naming the device to fastboot's -s ("usb:1-4.2" as well as
// a serial), with the check that it is still there (false sets why).
EraseEnd erase_device(const QString& target, const std::function<bool(QString& why)>& still_there,
                      const std::function<void(const EraseStep&)>& step, int timeout_ms = ERASE_COMMAND_TIMEOUT_MS);

}  // namespace kv::board

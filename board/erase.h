// Erasing the board's boot loader through fastboot, every command addressed to one
// board alone: fastboot without -s takes whichever device it lists first, which may
// be a phone or another board on the same computer, and every board of this model
// carries the same serial. So a board is named by its USB port wherever the tool
// tells it, and an Erase that is not told which of several boards refuses.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "board/board.h"

namespace kv::board {

// The commands that erase the board's boot loader through fastboot, in order.
extern const QStringList erase_commands;

// How long one erase command may run. A healthy board answers the unlocks and the
// reboot at once, erases its 4 MiB boot-loader copies in well under a second, and
// sets its whole store up again within seconds to some tens of seconds on a large
// eMMC; one minute lies beyond all of these, and it bounds the time the window
// waits on a board that has stopped answering.
inline constexpr int ERASE_COMMAND_TIMEOUT_MS = 60000;

// The tool's arguments for one command to that device alone.
QStringList addressed_to(const QString& address, const QString& cmd);

// What an Erase tells as it goes, in the order it happens; lines_of gives the text
// of each.
namespace erase_event {
// "fastboot <args>": the command is about to go out, with the tool's arguments.
struct Sent {
    QString command;
    QStringList args;
    bool operator==(const Sent&) const = default;
};
// The tool's report on a command that went through, as it printed it (several
// lines, or none).
struct Report {
    QString command;
    QString text;
    bool operator==(const Report&) const = default;
};
// "fastboot <command> failed: <cause>": the tool failed, or the board refused.
struct Failed {
    QString command;
    QString cause;
    bool operator==(const Failed&) const = default;
};
// "<why>; not sent: <commands>": the board has gone, and these were not sent.
struct Gone {
    QString why;
    QStringList not_sent;
    bool operator==(const Gone&) const = default;
};
}  // namespace erase_event

using EraseEvent = std::variant<erase_event::Sent, erase_event::Report, erase_event::Failed, erase_event::Gone>;

// Told each event; the Erase goes on only after it has returned.
using EraseListener = std::function<void(const EraseEvent&)>;

// The text of an event as both front ends show it, line by line: for a Report the
// tool's lines (split at its line breaks), for the others one line. Gone's follows
// the front end's own lead ("Erase stopped: ").
QStringList lines_of(const EraseEvent& event);

struct EraseEnd {
    int failed = 0;                         // commands that failed
    std::optional<erase_event::Gone> gone;  // the board went away before the last command
};

// The breath the board gets after each command it answered, before the next.
inline constexpr std::chrono::milliseconds ERASE_PAUSE{100};

// Sends the erase command list to the board that choose() gave (Mode::fastboot), each
// command with -s and its address. Before every command but the first it is looked
// for again, alone at its address. A command the board refuses is followed by the next
// one. Once the board has gone (it is no longer listed as it was, or a command ran
// past timeout_ms) nothing more is sent. Throws Stopped (system/stop.h) when a stop
// signal arrives.
EraseEnd erase_board(const Board& board, const EraseListener& listener, int timeout_ms = ERASE_COMMAND_TIMEOUT_MS);

// The same for any way of naming the device to fastboot's -s, with the check that it
// is still there (false sets why), and the pause after each answered command.
EraseEnd erase_device(const QString& address, const std::function<bool(QString& why)>& still_there,
                      const EraseListener& listener, int timeout_ms = ERASE_COMMAND_TIMEOUT_MS,
                      std::chrono::milliseconds pause = ERASE_PAUSE);

}  // namespace kv::board

// Which board a command talks to. With --port PATH, the board at that USB port path
// ("1-4.2", as the kernel and `fastboot devices -l` name it); without it, the only
// board there is: with two boards in Maskrom mode a command refuses to guess,
// because guessing is what destroys the wrong board.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

#include <optional>
#include <vector>

#include "bootrom/amlogic_soc.h"

namespace kv::cli {

extern const QCommandLineOption port_option;

// --port's value; empty when not given.
QString port_of(const QCommandLineParser& p);

// One board found, in one of the three modes ("maskrom", "fastboot", "usbdisk").
struct Board {
    QString port;
    QString mode;
    QString serial;  // fastboot only
};

// Every board found: Maskrom and USB disk mode through libusb, fastboot mode
// through `fastboot devices -l` (a device counts when it shows a board serial).
std::vector<Board> list_boards();

// The board in fastboot mode at `port`, as `fastboot devices -l` lists it with one
// of the board's serials; none when there is no such line.
std::optional<Board> fastboot_board_at(const QString& port);

// The board's mode in the window's ranking, at `port` or anywhere when it is empty;
// "none" when nothing is found. *found_port gets the port of the board found.
QString board_mode(const QString& port, QString* found_port = nullptr);

// The connection of run and the memory commands. Throws Failure for "no board at
// port PATH" and for more than one board without --port; with none, the usual
// "Device not found".
AmlogicSoC connect(const QCommandLineParser& p);
std::unique_ptr<usb::Transport> maskrom_transport(const QCommandLineParser& p);

// "Maskrom mode" and the like, for a mode word.
QString mode_text(const QString& mode);

}  // namespace kv::cli

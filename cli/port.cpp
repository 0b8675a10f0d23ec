#include "cli/port.h"

#include "cli/args.h"
#include "cli/common.h"
#include "system/tools.h"

#include <algorithm>

namespace kv::cli {
using kv::system::tool_package;

const QCommandLineOption port_option("port", "Only the board at USB port path PATH (as 'kvboot list' shows it).",
                                     "PATH");

QString port_of(const QCommandLineParser& p) {
    if (!p.isSet(port_option)) return QString();
    const QString port = p.value(port_option);
    if (const QString bad = board::port_refusal(port); !bad.isEmpty()) throw UsageError(bad.toStdString());
    return port;
}

QString several_boards(const std::vector<board::Board>& boards) {
    // A board that fastboot tells no port for cannot be chosen: it must be the only one.
    const bool any_port =
        std::any_of(boards.begin(), boards.end(), [](const board::Board& b) { return !b.port.isEmpty(); });
    QString first = QString("%1 boards found").arg(boards.size());
    if (any_port) first += "; choose one with --port";
    if (board::port_untold(boards))
        first += QString(any_port ? ", but not one in fastboot mode: " : ", and ") +
                 "fastboot tells no port here (on Windows it never does), so only one board in fastboot mode at a "
                 "time can be erased; unplug the others";
    return first + "\n" + board::board_lines(boards);
}

namespace {

// "the board" or "the board at 1-4"
QString the_board(const board::Choice& c) {
    return c.port.isEmpty() ? QStringLiteral("the board") : QStringLiteral("the board at %1").arg(c.port);
}

QString other_mode(const board::Choice& c) {
    using board::Mode;
    const QString is_in = the_board(c) + QStringLiteral(" is in ");
    if (c.wanted == Mode::maskrom) {
        if (c.board.mode == Mode::fastboot)
            return is_in + "fastboot mode: erase it first (kvboot erase), or power it on with the USB boot key held";
        return is_in + "USB disk mode: power it off, then on again with the USB boot key held";
    }
    if (c.board.mode == Mode::maskrom) return is_in + "Maskrom mode: boot it first (kvboot run); nothing was sent";
    return is_in + "USB disk mode, where it takes no fastboot commands; nothing was sent";
}

}  // namespace

board::Board chosen(const board::Choice& c) {
    using O = board::Choice::Outcome;
    const bool erase = c.wanted == board::Mode::fastboot;
    const QString nothing_sent = erase ? QStringLiteral("; nothing was sent") : QString();
    switch (c.outcome) {
        case O::chosen: return c.board;
        case O::several: throw Failure(several_boards(c.boards) + (erase ? "\nnothing was sent" : ""));
        case O::other_mode: throw Failure(other_mode(c));
        case O::ambiguous:
            throw Failure(QString("%1 cannot be named alone: %2; nothing was sent").arg(the_board(c), c.why));
        case O::blind:
            if (c.no_driver) throw Failure(c.why);
            if (!erase) throw Failure(QString("USB is not available: %1").arg(c.why));
            if (c.tool_missing)
                throw Failure(board::missing_fastboot_line() + system::tool_package("fastboot") + "; nothing was sent");
            throw Failure(QString("the fastboot listing failed: %1; nothing was sent").arg(c.why));
        case O::no_board_at_port: throw Failure(QString("no board at port %1").arg(c.port) + nothing_sent);
        case O::no_board: break;
    }
    if (!erase) throw bootrom::DeviceNotFound();
    throw Failure(QString("no board in fastboot mode: 'fastboot devices' lists no device with the serial %1; "
                          "nothing was sent")
                      .arg(board::serials.join(" or ")));
}

std::unique_ptr<usb::Transport> maskrom_transport(const QCommandLineParser& p) {
    return board::connect_to(chosen(board::choose_for_run(port_of(p))));
}

bootrom::AmlogicSoC connect(const QCommandLineParser& p) { return bootrom::AmlogicSoC(maskrom_transport(p)); }

}  // namespace kv::cli

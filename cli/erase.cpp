// `erase`: the erase command list through fastboot.
#include <chrono>
#include <variant>

#include "board/discovery.h"
#include "fastboot/erase.h"
#include "system/stop.h"
#include "board/tools.h"
#include "cli/common.h"
#include "cli/port.h"

using namespace std::chrono_literals;

namespace kv::cli {
namespace {

// Every command names its device: without -s fastboot takes whichever device it
// lists first, and waits without end when there is none. The board is named by its
// port, since every board of this model shows the same serial.
board::EraseTarget erase_target(const QString& port) {
    const QString missing = board::missing_fastboot_line();
    if (!missing.isEmpty()) throw Failure(missing + " (Debian package: fastboot); nothing was sent");
    const board::EraseChoice c = board::choose_erase_target(port);
    using O = board::EraseChoice::Outcome;
    switch (c.outcome) {
        case O::Chosen: return *c.target;
        case O::ListingFailed: throw Failure(QString("the fastboot listing failed: %1; nothing was sent").arg(c.why));
        case O::NoBoardAtPort:
            throw Failure(QString("no board at port %1: 'fastboot devices -l' lists none of its serial numbers there; "
                                  "nothing was sent")
                              .arg(port));
        case O::Several: throw Failure(several_boards(c.boards) + "\nnothing was sent");
        case O::NoBoard: break;
    }
    throw Failure(QString("no board in fastboot mode: 'fastboot devices' lists no device with the serial %1; "
                          "nothing was sent")
                      .arg(board::serials.join(" or ")));
}

int cmd_erase(const Invocation& inv) {
    const board::EraseTarget target = erase_target(port_of(inv.options));
    namespace e = board::erase_event;
    const board::EraseEnd end = board::erase_board(target, [](const board::EraseEvent& event) {
        // The board gone ends the Erase: said once it has returned, below.
        if (std::holds_alternative<e::Gone>(event)) return;
        // What goes out and to whom comes before the tool's own report, which names
        // neither; a failure goes to standard error.
        const bool failed = std::holds_alternative<e::Failed>(event);
        for (const QString& line : board::lines_of(event)) {
            if (failed)
                err(line);
            else
                out(line);
        }
        // The window leaves the board the same breath between commands.
        if (std::holds_alternative<e::Report>(event)) board::pause_unless_stopped(100ms);
    });
    if (end.gone) throw Failure("erase stopped, " + board::lines_of(*end.gone).join(' '));
    if (end.failed > 0)
        throw Failure(QString("%1 of %2 erase commands failed").arg(end.failed).arg(board::erase_commands.size()));
    return EXIT_OK;
}

QByteArray erase_details() {
    return QString(
               "Sends the %1 erase commands through fastboot, each with -s usb:PATH (the\n"
               "board's port) so that no other fastboot device gets one, and prints each\n"
               "command before the tool's report. A device counts as the board only when its\n"
               "serial is a board serial, whole. Without --port it refuses when more than one\n"
               "board is in fastboot mode. A command the board refuses is reported and the rest\n"
               "are still sent; once the board has gone, the commands left are named and not\n"
               "sent. The exit status is then 1.")
        .arg(board::erase_commands.size())
        .toUtf8();
}

}  // namespace

std::vector<Command> erase_group() {
    static const QByteArray details = erase_details();
    return {
        {"Boot loader",
         "erase",
         "",
         "Erase the boot loader of a board in fastboot mode.",
         details.constData(),
         0,
         0,
         {},
         cmd_erase},
    };
}

}  // namespace kv::cli

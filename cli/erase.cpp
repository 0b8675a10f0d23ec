// `erase`: the erase command list through fastboot.
#include <variant>

#include "board/actions.h"
#include "cli/common.h"
#include "cli/port.h"

namespace kv::cli {
namespace {

int cmd_erase(const Invocation& inv) {
    // Every command names its device: without -s fastboot takes whichever device it
    // lists first, and waits without end when there is none.
    const board::Board target = chosen(board::choose_for_erase(port_of(inv.options)));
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
               "board is attached, in any mode; it also refuses, sending nothing, when another\n"
               "device could answer to the board's address (its serial begins with usb:, or\n"
               "a second line names the board's port) or the listing holds a line it cannot\n"
               "read. Before each\n"
               "command the board is looked for again. A command the board refuses is\n"
               "reported and the rest are still sent; once the board has gone, the commands\n"
               "left are named and not sent. The exit status is then 1.")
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

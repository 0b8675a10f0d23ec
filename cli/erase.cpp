// `erase`: the erase command list through fastboot.
#include <chrono>
#include <functional>

#include "board/erase.h"
#include "board/stop.h"
#include "board/tools.h"
#include "cli/common.h"
#include "cli/port.h"

using namespace std::chrono_literals;

namespace kv::cli {
namespace {

int cmd_erase(const Invocation& inv) {
#ifndef Q_OS_WIN
    if (!board::find_executable(QStringLiteral("fastboot")))
        throw Failure("fastboot not found on PATH (Debian package: fastboot)");
#endif
    // Every command names its device: without -s fastboot takes whichever device it
    // lists first, and waits without end when there is none. With --port, fastboot
    // is told the port, and the board there must show its serial; without it, the
    // board is named by its serial.
    const QString port = port_of(inv.options);
    QString target;
    std::function<bool(QString&)> still_there;
    if (!port.isEmpty()) {
        if (!fastboot_board_at(port))
            throw Failure(QString("no board at port %1: 'fastboot devices -l' lists none of its serial numbers there; "
                                  "nothing was sent")
                              .arg(port));
        target = "usb:" + port;
        still_there = [port](QString& why) {
            if (fastboot_board_at(port)) return true;
            why = QString("the board has gone: fastboot no longer lists a board at port %1").arg(port);
            return false;
        };
    } else {
        const std::optional<QString> serial = board::find_board_serial();
        if (!serial)
            throw Failure(QString("no board in fastboot mode: 'fastboot devices' lists no device with the serial %1; "
                                  "nothing was sent")
                              .arg(board::serials.join(" or ")));
        target = *serial;
    }
    int failed = 0;
    auto step = [&failed](const board::EraseStep& step) {
        if (!step.ok) {
            err(QString("fastboot %1 failed: %2").arg(step.command, step.cause));
            ++failed;
            return;
        }
        // Line by line, so that only the tool's own line breaks end a line.
        for (const QString& line : step.text.split(QLatin1Char('\n'))) out(line);
        // The window leaves the board the same breath between commands.
        board::pause_unless_stopped(100ms);
    };
    const board::EraseEnd end = still_there ? board::erase_device(target, still_there, step)
                                            : board::erase_board(target, step);
    if (!end.not_sent.isEmpty())
        throw Failure(QString("erase stopped, %1; not sent: %2").arg(end.why, end.not_sent.join(", ")));
    if (failed > 0) throw Failure(QString("%1 of %2 erase commands failed").arg(failed).arg(board::erase_commands.size()));
    return EXIT_OK;
}

}  // namespace

std::vector<Command> erase_commands() {
    return {
        {"Boot loader", "erase", "", "Erase the boot loader of a board in fastboot mode.",
         "Sends the seven erase commands through fastboot, each with -s and the board's serial\n"
         "(with --port, -s usb:PATH) so that no other fastboot device gets one, and prints each\n"
         "one's text. A command the\n"
         "board refuses is reported and the rest are still sent; once the board has gone, the\n"
         "commands left are named and not sent. The exit status is then 1.",
         0, 0, {}, cmd_erase},
    };
}

}  // namespace kv::cli

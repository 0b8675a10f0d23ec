// `erase`: the erase command list through fastboot.
#include <chrono>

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
    // With --port, fastboot is told the port, and the board there must show its serial.
    const QString port = port_of(inv.options);
    const QString only = port.isEmpty() ? QString() : QString("-s usb:%1 ").arg(port);
    if (!port.isEmpty() && !fastboot_board_at(port))
        throw Failure(QString("no board at port %1: 'fastboot devices -l' lists none of its serial numbers there").arg(port));
    // fastboot itself would wait for a device without end.
    if (port.isEmpty() && !board::is_fastboot())
        throw Failure("no board in fastboot mode: 'fastboot devices' lists none of its serial numbers");
    int failed = 0;
    for (const QString& cmd : board::erase_commands) {
        try {
            // Line by line, so that only the tool's own line breaks end a line.
            for (const QString& line : board::fastboot(only + cmd).split(QLatin1Char('\n'))) out(line);
        } catch (const board::Stopped&) {
            throw;
        } catch (const std::exception& e) {
            err(QString("fastboot %1: %2").arg(cmd, QString::fromUtf8(e.what())));
            ++failed;
            continue;
        }
        // The window leaves the board the same breath between commands.
        board::pause_unless_stopped(100ms);
    }
    if (failed > 0) throw Failure(QString("%1 of %2 erase commands failed").arg(failed).arg(board::erase_commands.size()));
    return EXIT_OK;
}

}  // namespace

std::vector<Command> erase_commands() {
    return {
        {"Boot loader", "erase", "", "Erase the boot loader of a board in fastboot mode.",
         "Sends the seven erase commands through fastboot and prints each one's text. A failed\n"
         "command is reported and the rest are still sent; the exit status is then 1.",
         0, 0, {}, cmd_erase},
    };
}

}  // namespace kv::cli

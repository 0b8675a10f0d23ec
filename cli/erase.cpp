// `erase`: the erase command list through fastboot.
#include <chrono>

#include "board/stop.h"
#include "board/tools.h"
#include "cli/common.h"

using namespace std::chrono_literals;

namespace kv::cli {
namespace {

int cmd_erase(const Invocation&) {
#ifndef Q_OS_WIN
    if (!board::find_executable(QStringLiteral("fastboot")))
        throw Failure("fastboot not found on PATH (Debian package: fastboot)");
#endif
    // fastboot itself would wait for a device without end.
    if (!board::is_fastboot())
        throw Failure("no board in fastboot mode: 'fastboot devices' lists none of its serial numbers");
    int failed = 0;
    for (const QString& cmd : board::erase_commands) {
        try {
            // Line by line, so that only the tool's own line breaks end a line.
            for (const QString& line : board::fastboot(cmd).split(QLatin1Char('\n'))) out(line);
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

// The board-state commands: what mode the board is in, waiting for one, and the
// boot ROM's identity.
#include <chrono>
#include <thread>

#include "board/stop.h"
#include "board/tools.h"
#include "cli/args.h"
#include "cli/common.h"

using namespace std::chrono_literals;

namespace kv::cli {
namespace {

// The window's ranking of the probes' answers.
QString board_mode() {
    if (board::is_fastboot()) return QStringLiteral("Fastboot mode");
    if (board::is_usbdisk()) return QStringLiteral("USB disk mode");
    if (board::aml_ready()) return QStringLiteral("Maskrom mode");
    return QStringLiteral("Not detected");
}

QString mode_text(const QString& word) {
    if (word == "maskrom") return QStringLiteral("Maskrom mode");
    if (word == "fastboot") return QStringLiteral("Fastboot mode");
    if (word == "usbdisk") return QStringLiteral("USB disk mode");
    if (word == "none") return QStringLiteral("Not detected");
    throw UsageError(QString("bad MODE '%1': expected maskrom, fastboot, usbdisk or none").arg(word).toStdString());
}

const QCommandLineOption timeout_option(QStringList{"t", "timeout"},
                                        "Give up after S seconds (default 30); 0 checks once.", "S", "30");

int cmd_status(const Invocation&) {
    out(board_mode());
    return EXIT_OK;
}

int cmd_wait(const Invocation& inv) {
    const QString want = mode_text(inv.args[0]);
    const uint64_t seconds = parse_number(inv.options.value(timeout_option), "timeout", 86400);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const QString mode = board_mode();
        if (mode == want) {
            out(mode);
            return EXIT_OK;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw Failure(QString("timed out after %1 s waiting for %2; the board is in: %3")
                              .arg(QString::number(seconds), want, mode));
        board::pause_unless_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(100ms, deadline - now)));
    }
}

int cmd_identify(const Invocation&) {
    AmlogicSoC soc;
    const Bytes id = soc.identify();
    out(QStringLiteral("Firmware Version:"));
    if (id.size() >= 4) out(QString::asprintf("ROM: %d.%d Stage: %d.%d", id[0], id[1], id[2], id[3]));
    if (id.size() >= 6) out(QString::asprintf("Need Password: %d Password OK: %d", id[4], id[5]));
    if (id.size() < 6) throw Failure(QString::asprintf("identity reply of %zu bytes is too short (needs 6)", id.size()));
    return EXIT_OK;
}

}  // namespace

std::vector<Command> state_commands() {
    return {
        {"Board state", "status", "", "Print the board's mode as the window shows it.",
         "One of: Fastboot mode, USB disk mode, Maskrom mode, Not detected (in this order of\n"
         "precedence when the board shows in more than one).",
         0, 0, {}, cmd_status},
        {"Board state", "wait", "MODE [--timeout S]",
         "Wait until the board is in MODE: maskrom, fastboot, usbdisk or none.",
         "Checks every 100 ms; prints the mode once it is reached. Exits 1 when the time runs out.", 1, 1,
         {timeout_option}, cmd_wait},
        {"Boot loader", "identify", "", "Print the boot ROM's identity lines.", "", 0, 0, {}, cmd_identify},
    };
}

}  // namespace kv::cli

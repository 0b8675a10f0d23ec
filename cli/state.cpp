// The board-state commands: what mode the board is in, waiting for one, and the
// boot ROM's identity.
#include <chrono>
#include <optional>
#include <thread>

#include "board/discovery.h"
#include "system/stop.h"
#include "upload/upload.h"
#include "cli/args.h"
#include "cli/common.h"
#include "cli/port.h"

using namespace std::chrono_literals;

namespace kv::cli {
namespace {

// Gives the word back unchanged, since cmd_wait compares it as text with board::mode_word. A word
// let through here that board::mode_word never returns would make the wait run until its timeout.
QString mode_word(const QString& word) {
    if (word == "maskrom" || word == "fastboot" || word == "usbdisk" || word == "none") return word;
    throw UsageError(QString("bad MODE '%1': expected maskrom, fastboot, usbdisk or none").arg(word).toStdString());
}

// Finds the mode by comparing the word with each mode's own; "none", and any word that matches
// nothing, gets the text for no board.
QString mode_text(const QString& word) {
    for (board::Mode m : {board::Mode::maskrom, board::Mode::fastboot, board::Mode::usbdisk})
        if (board::mode_word(m) == word) return board::mode_text(m);
    return board::mode_text(board::Mode::none);
}

// Null stands without quotes, so a script can tell a missing port or serial from a string.
QString json_or_null(const QString& s) { return s.isEmpty() ? QStringLiteral("null") : json_string(s); }

const QCommandLineOption json_option("json", "Print JSON instead of text.");

// The default is text and goes through the same parse_number call as a value from the command
// line.
const QCommandLineOption timeout_option(QStringList{"t", "timeout"},
                                        "Give up after S seconds (default 30); 0 checks once.", "S", "30");

// What could not be seen, once, on standard error: a missing tool hides a mode.
void tell_blind_spots(const board::Found& f) {
    for (const QString& line : f.blind_spots()) err(line);
}

// The board a command speaks of, as the window would show it: the one board there is,
// or the one at --port; several are refused, as run does.
std::optional<board::Board> the_board(const board::Found& f, const QString& port) {
    const board::Sight s = board::look(f, port);
    if (s.kind == board::Sight::Kind::several) throw Failure(several_boards(s.boards));
    if (s.kind == board::Sight::Kind::none) return std::nullopt;
    return s.at_port.front();
}

// Lines of the fastboot listing that name no device, once each on standard error:
// such a line is never taken for the board.
void tell_unreadable(const board::Found& f) {
    const std::vector<fastboot::ListedDevice> odd = f.unreadable();
    for (size_t i = 0; i < odd.size(); ++i) {
        if (i == 10) {
            err(QString("and %1 more such lines").arg(odd.size() - 10));
            break;
        }
        err(QString("fastboot lists a line that names no device kvboot can address: '%1'")
                .arg(board::shown(odd[i].line)));
    }
}

int cmd_status(const Invocation& inv) {
    const QString port = port_of(inv.options);
    const board::Found f = board::discover();
    tell_blind_spots(f);
    const std::optional<board::Board> b = the_board(f, port);
    if (!port.isEmpty() && !b) throw Failure(QString("no board at port %1").arg(port));
    const board::Mode mode = b ? b->mode : board::Mode::none;
    if (inv.options.isSet(json_option))
        out_json(QString("{\"mode\": %1, \"port\": %2, \"serial\": %3}")
                     .arg(json_string(board::mode_word(mode)), json_or_null(b ? b->port : QString()),
                          json_or_null(b ? b->serial : QString())));
    else
        out(board::mode_text(mode));
    return EXIT_OK;
}

int cmd_list(const Invocation& inv) {
    const board::Found f = board::discover();
    tell_blind_spots(f);
    tell_unreadable(f);
    if (inv.options.isSet(json_option)) {
        QStringList items;
        for (const board::Board& b : f.boards)
            items << QString("{\"port\": %1, \"mode\": %2, \"serial\": %3}")
                         .arg(json_or_null(b.port), json_string(board::mode_word(b.mode)), json_or_null(b.serial));
        out_json("[" + items.join(", ") + "]");
        return EXIT_OK;
    }
    for (const board::Board& b : f.boards) {
        QString line = QString("%1 %2")
                           .arg(b.port.isEmpty() ? QStringLiteral("-") : b.port, -10)
                           .arg(board::mode_word(b.mode), -8);
        if (!b.serial.isEmpty()) line += " " + board::shown(b.serial);
        out(line.trimmed());
    }
    // On standard error: a script reads standard output's lines as boards.
    if (f.boards.empty()) err("no board found (in Maskrom, fastboot or USB disk mode)");
    return EXIT_OK;
}

int cmd_wait(const Invocation& inv) {
    const QString want = mode_word(inv.args[0]);
    const QString port = port_of(inv.options);
    const uint64_t seconds = parse_number(inv.options.value(timeout_option), "timeout", 86400);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    QStringList told;
    for (;;) {
        const board::Found f = board::discover();
        for (const QString& line : f.blind_spots())
            if (!told.contains(line)) {
                err(line);
                told << line;
            }
        // Without --port, waiting is for the one board there is: with several it would
        // end on whichever first shows the mode.
        const std::optional<board::Board> b = the_board(f, port);
        const QString mode = board::mode_word(b ? b->mode : board::Mode::none);
        if (mode == want) {
            out(board::mode_text(b ? b->mode : board::Mode::none));
            return EXIT_OK;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            const QString where = !port.isEmpty() && !b ? QString("no board at port %1").arg(port)
                                                        : QString("the board is in: %1").arg(mode_text(mode));
            throw Failure(QString("timed out after %1 s waiting for %2; %3")
                              .arg(QString::number(seconds), mode_text(want), where));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (!usb::hotplug_available()) {
            system::pause_unless_stopped(std::min<std::chrono::milliseconds>(100ms, left));
            continue;
        }
        // The next check comes when a device arrives or leaves, and at the latest after
        // a second (a tool may list a device a little after its arrival). A stop signal
        // is seen within 100 ms.
        const auto until = now + std::min<std::chrono::milliseconds>(1000ms, left);
        for (auto t = now; t < until; t = std::chrono::steady_clock::now()) {
            system::check_stop();
            const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(until - t);
            if (usb::wait_for_hotplug(int(std::min<std::chrono::milliseconds>(100ms, slice).count()) + 1)) break;
        }
    }
}

int cmd_identify(const Invocation& inv) {
    bootrom::AmlogicSoC soc = connect(inv.options);
    const Bytes id = soc.identify();
    // The upload's lines, as far as the reply reaches.
    for (const QString& line : upload::lines_of(upload::upload_event::Identity{id})) out(line);
    if (id.size() < 6)
        throw Failure(QString::asprintf("identity reply of %zu bytes is too short (needs 6)", id.size()));
    return EXIT_OK;
}

}  // namespace

std::vector<Command> state_group() {
    return {
        {"Board state",
         "status",
         "[--json]",
         "Print the board's mode as the window shows it.",
         "One of: Fastboot mode, USB disk mode, Maskrom mode, Not detected. A device in fastboot\n"
         "mode counts as the board only when its serial is a board serial, whole. A board seen\n"
         "in two modes at one port shows the higher: fastboot, USB disk, Maskrom. With more\n"
         "than one board attached, in any mode, it names none and exits 1: choose one with\n"
         "--port. With --port and no board there it exits 1. A missing fastboot, or USB that\n"
         "cannot start, is told on stderr.",
         0,
         0,
         {json_option},
         cmd_status},
        {"Board state",
         "list",
         "[--json]",
         "List every board found, one line each: port path, mode, serial.",
         "The port path is the kernel's (\"1-4.2\"), as 'fastboot devices -l' shows it after \"usb:\";\n"
         "give it to --port. Sorted by port (201-2 before 201-10), then mode. The serial is shown\n"
         "for fastboot mode. A line of the fastboot listing that names no device clearly is\n"
         "told on stderr and never taken for the board. With no board, standard output stays\n"
         "empty and stderr says \"no board found\"; with --json the output is [] alone.",
         0,
         0,
         {json_option},
         cmd_list},
        {"Board state",
         "wait",
         "MODE [--timeout S]",
         "Wait until the board is in MODE: maskrom, fastboot, usbdisk or none.",
         "Checks again whenever a USB device arrives or leaves (every 100 ms where USB hotplug\n"
         "is not available, and at least once a second); prints the mode once it is reached.\n"
         "Without --port it waits for the one board there is, and exits 1 at once when it\n"
         "finds several. Exits 1 when the time runs out.",
         1,
         1,
         {timeout_option},
         cmd_wait},
        {"Boot loader", "identify", "", "Print the boot ROM's identity lines.", "", 0, 0, {}, cmd_identify},
    };
}

}  // namespace kv::cli

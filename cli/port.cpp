/*
 * Turns the --port option into a connection to a board in Maskrom mode. The option's text is
 * checked before USB is searched, so a mistyped port costs no search. The outcome of that search
 * either gives a device, which becomes the transport an AmlogicSoC is built on, or ends in an
 * exception, so callers never get an empty connection to test for.
 */
#include "cli/port.h"

#include "cli/args.h"
#include "cli/common.h"

namespace kv::cli {

const QCommandLineOption port_option("port", "Only the board at USB port path PATH (as 'kvboot list' shows it).",
                                     "PATH");

QString port_of(const QCommandLineParser& p) {
    if (!p.isSet(port_option)) return QString();
    const QString port = p.value(port_option);
    // An empty value would read as no --port at all: whichever board comes first.
    if (port.isEmpty()) throw UsageError("--port needs a port path such as 1-4.2 ('kvboot list' shows them)");
    if (!board::is_port_path(port))
        throw UsageError(QString("--port '%1' is not a USB port path such as 1-4.2 ('kvboot list' shows them)")
                             .arg(port)
                             .toStdString());
    return port;
}

QString several_boards(const std::vector<board::Board>& boards) {
    return QString("%1 boards found; choose one with --port\n%2").arg(boards.size()).arg(board::board_lines(boards));
}

std::unique_ptr<usb::Transport> maskrom_transport(const QCommandLineParser& p) {
    const QString port = port_of(p);
    board::MaskromChoice c = board::choose_maskrom(port);
    using O = board::MaskromChoice::Outcome;
    switch (c.outcome) {
        // The device is moved out of the choice into the transport, which owns it from here on;
        // c.device must not be used afterwards.
        case O::Chosen: return std::make_unique<usb::Device>(std::move(*c.device));
        case O::NoUsb: throw Failure(QString("USB is not available: %1").arg(c.why));
        case O::NoBoardAtPort: throw Failure(QString("no board at port %1").arg(port));
        case O::Several: throw Failure(several_boards(c.boards));
        case O::NoBoard: break;
    }
    // Reached by NoBoard alone, whose case leaves the switch.
    throw DeviceNotFound();
}

AmlogicSoC connect(const QCommandLineParser& p) { return AmlogicSoC(maskrom_transport(p)); }

}  // namespace kv::cli

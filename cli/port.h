// Which board a command talks to: --port PATH, the board at that USB port path
// ("1-4.2", as the kernel and `fastboot devices -l` name it). Without it, the only
// board there is. The choice itself is board/'s; here it is put into words.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

#include <memory>
#include <vector>

#include "board/actions.h"
#include "bootrom/amlogic_soc.h"

namespace kv::cli {

extern const QCommandLineOption port_option;

// --port's value; empty when not given. Throws UsageError for an empty value or one
// that is not a port path.
QString port_of(const QCommandLineParser& p);

// The board chosen for the action, or a Failure in kvboot's words (bootrom::DeviceNotFound
// where no board is seen at all for a Maskrom command).
board::Board chosen(const board::Choice& c);

// The connection of the Maskrom commands: the board chosen for a Run.
std::unique_ptr<usb::Transport> maskrom_transport(const QCommandLineParser& p);
bootrom::AmlogicSoC connect(const QCommandLineParser& p);

// "3 boards found; choose one with --port", then one line per board; where fastboot
// tells no port for a board in fastboot mode, that only one such board can be there.
QString several_boards(const std::vector<board::Board>& boards);

}  // namespace kv::cli

// Which board a command talks to: --port PATH, the board at that USB port path
// ("1-4.2", as the kernel and `fastboot devices -l` name it). Without it, the only
// board there is; the finding itself is board/discovery.h.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

#include <memory>

#include "board/discovery.h"
#include "bootrom/amlogic_soc.h"

namespace kv::cli {

extern const QCommandLineOption port_option;

// --port's value; empty when not given. Throws UsageError for an empty value or one
// that is not a port path.
QString port_of(const QCommandLineParser& p);

// The connection of run and the memory commands: the only boot ROM on USB, or the
// one at --port. Throws Failure for no USB, "no board at port PATH" and several boards
// without --port, and DeviceNotFound when there is none.
std::unique_ptr<usb::Transport> maskrom_transport(const QCommandLineParser& p);
AmlogicSoC connect(const QCommandLineParser& p);

// "3 boards found; choose one with --port", then one line per board.
QString several_boards(const std::vector<board::Board>& boards);

}  // namespace kv::cli

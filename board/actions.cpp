#include "board/actions.h"

#include "bootrom/amlogic_soc.h"
#include "bootrom/ids.h"

namespace kv::board {
using kv::upload::UploadListener;
using kv::upload::UploadOptions;
using kv::upload::aml_flash;

Choice choose_for_run(const QString& port) {
    // Several boards on USB alone are refused without asking fastboot; otherwise the
    // whole look, as the window takes it: a board in fastboot mode at another port is
    // a second board.
    const Choice usb_only = choose(discover(LOOK_MASKROM | LOOK_USBDISK), Mode::maskrom, port);
    if (usb_only.outcome == Choice::Outcome::several || usb_only.outcome == Choice::Outcome::blind) return usb_only;
    return choose(discover(LOOK_ALL), Mode::maskrom, port);
}

Choice choose_for_erase(const QString& port) { return choose(discover(LOOK_ALL), Mode::fastboot, port); }

std::unique_ptr<usb::Transport> connect_to(const Board& board) {
    for (usb::Device& d : usb::find_all(bootrom::ids::ROM_VID, bootrom::ids::ROM_PID))
        if (QString::fromStdString(d.port_path()) == board.port) return std::make_unique<usb::Device>(std::move(d));
    throw bootrom::DeviceNotFound();
}

void run_board(const Board& board, const QString& path, const UploadListener& listener, UploadOptions options) {
    if (!options.connect) options.connect = [board] { return connect_to(board); };
    aml_flash(path, listener, options);
}

}  // namespace kv::board

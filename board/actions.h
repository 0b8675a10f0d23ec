// The two actions on a chosen board, one entry each for both front ends: the front
// ends put the outcomes into words and widgets, and decide nothing about which
// board an action goes to.
#pragma once

#include <QString>

#include <memory>

#include "board/discovery.h"
#include "board/erase.h"
#include "bootrom/usb.h"
#include "upload/upload.h"

namespace kv::board {

// The choice of the board for Run (Maskrom mode) and for Erase (fastboot mode), from
// a look of its own at the bus; `port` as choose() takes it.
Choice choose_for_run(const QString& port = QString());
Choice choose_for_erase(const QString& port = QString());

// The boot ROM at the chosen board's port, as a transport to connect to. Throws
// bootrom::DeviceNotFound when it has gone since.
std::unique_ptr<usb::Transport> connect_to(const Board& board);

// Boots the chosen board (Mode::maskrom) from the image at `path`. options.connect,
// when set, stands in for the board (tests, fuzzing).
void run_board(const Board& board, const QString& path, const upload::UploadListener& listener, upload::UploadOptions options = {});

}  // namespace kv::board

// The device side of the board's boot-loader in fastboot mode: commands of at most 64
// ASCII bytes on the bulk OUT endpoint, answers of at most 64 bytes on bulk IN
// ("INFO<text>" lines, then one "OKAY<text>" or "FAIL<reason>"). Pure logic, no USB:
// the ioctl emulation feeds it one transfer at a time, from URBs or USBDEVFS_BULK.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "tests/support/board_model.h"
#include "tests/support/virtual_board.h"

namespace kv::vboard::detail {

class FastbootModel {
public:
    FastbootModel() = default;
    explicit FastbootModel(std::string serial) : serial_(std::move(serial)) {}

    // A command; `now` is recorded with it. Answers queue up for bulk_in.
    Reply bulk_out(ByteView data, double now);
    // The next answer line, or Nak while none is due.
    Reply bulk_in(size_t asked);

    // What the board does once the last answer of a command has been read.
    enum class Effect { None, Unplug, Reboot };
    Effect take_effect();
    // The board came up again: what was in flight is lost, its store is not.
    void reset_session();

    // All three boot-loader copies erased: the SoC finds nothing to boot and stays in
    // its boot ROM.
    bool bootloader_erased() const;

    std::vector<FastbootCommand> commands;
    std::vector<FastbootFault> faults;
    std::string error;  // the first protocol slip the board saw

private:
    void answer(const std::string& command);
    void reply(const std::string& line);
    std::string getvar(const std::string& name) const;

    std::string serial_;
    std::deque<std::string> answers_;
    bool silent_ = false;  // a command that is never answered
    Effect after_ = Effect::None;
    Effect due_ = Effect::None;
    bool unlocked_ = false, critical_unlocked_ = false;
    std::set<std::string> erased_;
};

}  // namespace kv::vboard::detail

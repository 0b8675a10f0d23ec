// The virtual board's boot ROM and BL2, in process: a transport for bootrom::AmlogicSoC that
// hands each transfer straight to the board's model, with the same faults and the
// same wire log, and answers as libusb does over the emulated bus. Where the bus
// would wait for a time limit, it answers at once. No libusb, no umockdev: the
// fuzzer runs thousands of inputs a second on it, and its replay checks it against
// the virtual board (fuzz_bl2.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootrom/usb.h"
#include "tests/support/board_model.h"
#include "tests/support/virtual_board.h"

namespace kv::fuzz {

class SoftBoard {
public:
    SoftBoard();
    void set_bl2(Bytes image, std::vector<vboard::Bl2Request> script);
    void inject(vboard::Fault f);
    // The device's answers from `script` in place of the board's model, for tables
    // that give every answer themselves: it sees each transfer that passed the faults
    // (a write with its bytes) and says what the device does, as the model would
    // (Done with the data of a read, or the bytes a bulk write took; Stall; Nak).
    using Script = std::function<vboard::detail::Reply(const vboard::Transfer&, ByteView out)>;
    void answer_with(Script script);
    // A connection to the board; the board outlives it.
    std::unique_ptr<usb::Transport> connect();
    const std::vector<vboard::WireEntry>& wire() const;
    // The time limit the host gave each transfer of wire(), in the same order.
    const std::vector<unsigned>& time_limits() const;
    // As the virtual board's: BL2 served every request and saw no mismatch.
    bool booted() const;
    std::string error() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kv::fuzz

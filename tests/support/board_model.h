// The device side of the virtual board: what the boot ROM and BL2 answer. Pure logic,
// no USB: the ioctl emulation feeds it one transfer at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/virtual_board.h"

namespace kv::vboard::detail {

// What the device does with one transfer.
struct Reply {
    enum class Kind { Done, Stall, Nak } kind = Kind::Done;
    Bytes data;        // reads: the answer (may be longer than asked)
    size_t taken = 0;  // bulk writes: bytes accepted
};

// SoC memory: sparse pages, unwritten bytes read 0, addresses wrap at 2^32.
class Memory {
public:
    Bytes read(uint32_t address, size_t length) const;
    void write(uint32_t address, ByteView data);

private:
    static constexpr uint32_t PAGE = 4096;
    std::map<uint32_t, std::vector<uint8_t>> pages_;
};

class Model {
public:
    explicit Model(DeviceSpec::Mode mode);

    Reply control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                  ByteView out);
    Reply bulk_out(ByteView data);
    // Bytes the device takes as its next bulk OUT message, which the host's URBs may
    // bring in parts (a block of a large write); 0: each URB as it comes.
    size_t bulk_out_message() const;
    Reply bulk_in(size_t asked);

    void set_bl2(Bytes image, std::vector<Bl2Request> script);
    bool booted() const;
    unsigned served() const { return served_; }

    Memory memory;
    Bytes identity = DEFAULT_IDENTITY;
    std::optional<uint32_t> run_word;
    std::string error;  // the first mismatch

private:
    Reply rom_control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                      ByteView out);
    Reply bl2_control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength);
    Reply bl2_bulk_out(ByteView data);
    Reply bl2_bulk_in(size_t asked);
    Reply modify(uint16_t opcode, uint32_t a1, uint32_t data, uint32_t mask, uint32_t a2);
    uint32_t word(uint32_t address) const;
    void set_word(uint32_t address, uint32_t value);
    static constexpr uint32_t MAX_MEMCPY = 1u << 20;
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void check_transfer();
    std::string where() const;

    DeviceSpec::Mode mode_;
    bool bl2_ = false;  // after REQ_RUN_IN_ADDR

    // A large memory transfer in progress.
    struct Large {
        bool write = false;
        uint32_t address = 0, total = 0;
        uint32_t block = 0, count = 0;
        uint32_t blocks_done = 0;
        uint64_t pos = 0;
    };
    std::optional<Large> large_;

    // BL2.
    enum class Bl2State { Idle, Fetch, AwaitOkay, Ready, Receiving, Ack, Ended };
    Bytes image_;
    std::vector<Bl2Request> script_;
    Bl2State state_ = Bl2State::Idle;
    size_t next_ = 0;                 // next scripted request to hand out
    std::optional<Bl2Request> prev_;  // the request handed out last
    Bl2Request cur_;                  // the request being served (or fetched)
    bool cur_repeat_ = false;
    unsigned served_ = 0;
    bool end_acked_ = false;
    bool data_after_end_ = false;
    Bytes slice_;           // image bytes of the current request
    size_t transfer_ = 0;   // index of the expected transfer; == count: AMLS
    size_t transfers_ = 0;  // data transfers of the current request
    bool is_amls_ = false;  // the transfer being received is the AMLS block
    Bytes received_;
    size_t expect_n_ = 0;  // bytes announced by REQ_WRITE_AMLC
};

// One bulk IN read from the device's message under way, as the kernel fills a URB of
// `room` bytes: all of a message that fits (shorter than room: a short read); else,
// room of whole packets, the rest left for the next read; else babble (Overflow),
// the URB filled and the rest of the message lost. Never more than room.
struct StreamRead {
    enum class End { Whole, Part, Overflow } end = End::Whole;
    Bytes data;
};
StreamRead read_stream(Bytes& message, size_t room, size_t packet);

// The fault that fires on this transfer, if any (see Fault), taken out of the list
// unless persistent. Every predicate sees the transfer, so that counters stay right.
std::optional<Fault> pick_fault(std::vector<Fault>& faults, const Transfer& t);

Bytes amls_block(ByteView slice, uint8_t seq);
uint32_t amls_checksum(ByteView data);

}  // namespace kv::vboard::detail

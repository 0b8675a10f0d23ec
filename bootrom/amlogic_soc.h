// Host side of the Amlogic USB boot-ROM protocol and of the BL2 data service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bootrom/ids.h"
#include "bootrom/protocol.h"
#include "bootrom/usb.h"

namespace kv::bootrom {

// No attached device has the ids asked for ("Device not found"). A value error as
// the client's others are, with a type of its own so that callers need not match
// the text.
class DeviceNotFound : public ValueError {
public:
    DeviceNotFound() : ValueError("Device not found") {}
};

// One connection to the boot ROM of the first attached device with the given ids.
// It holds only the device and keeps nothing between requests; construction sends
// nothing, so it may be made just to learn whether the board is there.
class AmlogicSoC {
public:
    // Time limits of the bulk transfers, in milliseconds.
    static constexpr unsigned WRITE_TIMEOUT_MS = 1000;
    static constexpr unsigned LARGE_READ_TIMEOUT_MS = 100;
    static constexpr unsigned AMLC_FETCH_TIMEOUT_MS = 100;

    explicit AmlogicSoC(uint16_t idVendor = ids::ROM_VID, uint16_t idProduct = ids::ROM_PID);
    // A connection over a transport of the caller's (the fuzzer's in-process board).
    explicit AmlogicSoC(std::unique_ptr<usb::Transport> transport);

    // Control requests.
    void run(uint32_t address, bool keep_power = true);
    Bytes identify();
    void tplCommand(uint16_t subcode, ByteView command);
    void sendPassword(ByteView password);
    void nop();

    // Small memory and register requests.
    void writeSimpleMemory(uint32_t address, ByteView data);
    void writeMemory(uint32_t address, ByteView data);
    Bytes readSimpleMemory(uint32_t address, size_t length);
    std::vector<Bytes> readMemory(uint32_t address, size_t length);
    void modifyMemory(uint16_t opcode, uint32_t address1, uint32_t data, uint32_t mask, uint32_t address2);
    uint32_t readReg(uint32_t address);
    void writeReg(uint32_t address, uint32_t value);
    void maskRegAND(uint32_t address, uint32_t mask);
    void maskRegOR(uint32_t address, uint32_t mask);
    void maskRegNAND(uint32_t address, uint32_t mask);
    void writeRegBits(uint32_t address, uint32_t mask, uint32_t value);
    void copyReg(uint32_t source, uint32_t dest);
    void copyRegMaskAND(uint32_t source, uint32_t dest, uint32_t mask);
    void memcpy(uint32_t dest, uint32_t src, uint32_t n);

    // Large memory transfers over the bulk endpoints. Addresses are taken wide so
    // that one beyond 32 bits is refused rather than cut.
    void writeLargeMemory(uint64_t address, ByteView data, size_t blockLength = 64, bool fill = false);
    std::vector<std::vector<Bytes>> readLargeMemory(uint64_t address, uint64_t length, size_t blockLength = 64,
                                                    bool fill = false);

    // The same without the data in memory at once. A write's data comes from the
    // source block by block: source(pos, n) gives the n bytes at position pos of the
    // data (pos only grows), valid until its next call. A read hands each block to
    // the sink as it arrives, as long as the board sent it.
    using DataSource = std::function<ByteView(uint64_t pos, size_t n)>;
    using BlockSink = std::function<void(ByteView block)>;
    void writeLargeMemory(uint64_t address, uint64_t length, const DataSource& source, size_t blockLength = 64,
                          bool fill = false);
    void readLargeMemory(uint64_t address, uint64_t length, const BlockSink& sink, size_t blockLength = 64,
                         bool fill = false);

    // BL2 data service.
    std::pair<uint32_t, uint32_t> getBootAMLC();  // (length, offset)
    void writeAMLCData(unsigned seq, uint64_t amlcOffset, ByteView data);

    // Endpoints by the lookup rule: interface 0, alt 0 of the active configuration,
    // the first endpoint of each direction. Made afresh for every operation.
    uint8_t bulkOutEndpoint() const;
    uint8_t bulkInEndpoint() const;

    // Runs before each transfer of an operation made of several: the large reads and
    // writes, the BL2 data (every transfer and piece), writeMemory and readMemory.
    // What it throws ends the operation there, with nothing more sent; the caller
    // has it look for a stop. Empty: nothing runs.
    std::function<void()> between_transfers;

private:
    // The tests reach the single-transfer steps and the device through this.
    friend struct AmlogicSoCAccess;

    // The device found at construction: a usb::Device, unless given.
    std::unique_ptr<usb::Transport> dev;

    // The single-transfer steps the operations above are made of.
    std::vector<Bytes> _readLargeMemory(uint64_t address, uint64_t length, size_t blockLength = 64, bool fill = false);
    void _writeAMLCData(uint64_t offset, ByteView data);

    int controlOut(uint8_t request, uint16_t wValue, uint16_t wIndex, ByteView data);
    void next_transfer() const {
        if (between_transfers) between_transfers();
    }
    // Opens a large transfer of `length` bytes (filled up to whole blocks when `fill`)
    // with its request, once the length has passed its checks; returns the number of
    // blocks that follow, and in `endpoint` the bulk endpoint they take.
    uint64_t openLarge(uint8_t request, uint64_t address, uint64_t length, size_t blockLength, bool fill,
                       uint8_t& endpoint);
    void largeWrite(uint64_t address, uint64_t length, uint64_t pos, const DataSource& source, size_t blockLength,
                    bool fill);
    void largeRead(uint64_t address, uint64_t length, const BlockSink& sink, size_t blockLength, bool fill);
};

}  // namespace kv::bootrom

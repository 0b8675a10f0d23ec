#include "bootrom/amlogic_soc.h"

#include <algorithm>
#include <cstdio>

#include "bootrom/wire.h"

namespace kv::bootrom {

using namespace proto;

namespace {

// USB request types: 0x40 is a vendor request to the device with data going out; 0xC0 is the same
// with the direction bit 0x80 set, for data coming in.
constexpr uint8_t VENDOR_OUT = 0x40;
constexpr uint8_t VENDOR_IN = 0xC0;

// What a stalled or unanswered identity request means, and what to do about it.
constexpr const char* kNotBootRomAnyMore =
    "the board no longer answers as its boot ROM (a boot was started or stopped half-way): "
    "power it off, then on again with its USB boot key held";

// Takes the first device with these ids; with several attached, a caller that needs a given one
// must pass its transport to the other constructor.
std::unique_ptr<usb::Transport> find_device(uint16_t vid, uint16_t pid) {
    std::optional<usb::Device> d = usb::find_first(vid, pid);
    if (!d) throw DeviceNotFound();
    return std::make_unique<usb::Device>(std::move(*d));
}

// An address travels as two 16-bit request fields: 0xFFFA0020 goes as 0xFFFA in wValue and 0x0020
// in wIndex.
uint16_t hi16(uint32_t a) { return static_cast<uint16_t>(a >> 16); }
uint16_t lo16(uint32_t a) { return static_cast<uint16_t>(a & 0xFFFF); }

uint8_t* out_ptr(ByteView data) { return const_cast<uint8_t*>(data.data()); }

// The count goes out in a 16-bit request field, so one that is too large is refused here, before
// the cast could cut it.
void check_block_count(uint64_t count) {
    if (count > proto::MAX_LARGE_BLOCK_COUNT) {
        char msg[96];
        snprintf(msg, sizeof msg, "Block count %llu is more than one large transfer carries",
                 static_cast<unsigned long long>(count));
        throw ValueError(msg);
    }
}

}  // namespace

AmlogicSoC::AmlogicSoC(uint16_t idVendor, uint16_t idProduct) : dev(find_device(idVendor, idProduct)) {}

AmlogicSoC::AmlogicSoC(std::unique_ptr<usb::Transport> transport) : dev(std::move(transport)) {}

int AmlogicSoC::controlOut(uint8_t request, uint16_t wValue, uint16_t wIndex, ByteView data) {
    if (data.size() > 0xFFFF) throw ValueError("Control request data longer than 65535 bytes");
    return dev->control_transfer(VENDOR_OUT, request, wValue, wIndex, out_ptr(data),
                                 static_cast<uint16_t>(data.size()));
}

// Bit 0x80 of an endpoint address gives its direction, set for IN. The first match on interface 0
// is taken.
uint8_t AmlogicSoC::bulkOutEndpoint() const {
    for (const usb::Endpoint& ep : dev->interface0_endpoints())
        if (!(ep.address & 0x80)) return ep.address;
    throw ValueError("USB interface 0 has no OUT endpoint");
}

uint8_t AmlogicSoC::bulkInEndpoint() const {
    for (const usb::Endpoint& ep : dev->interface0_endpoints())
        if (ep.address & 0x80) return ep.address;
    throw ValueError("USB interface 0 has no IN endpoint");
}

// ---- control requests ----

void AmlogicSoC::run(uint32_t address, bool keep_power) {
    // The address goes out twice: plain in the request fields, and in the data word with
    // FLAG_KEEP_POWER_ON added when asked for.
    uint8_t word[4];
    wire::put_le32(word, keep_power ? (address | FLAG_KEEP_POWER_ON) : address);
    controlOut(REQ_RUN_IN_ADDR, hi16(address), lo16(address), word);
}

Bytes AmlogicSoC::identify() {
    Bytes reply(8);
    int n = 0;
    try {
        n = dev->control_transfer(VENDOR_IN, REQ_IDENTIFY_HOST, 0, 0, reply.data(), 8);
    } catch (const usb::Error& e) {
        // The boot ROM answers this at once whenever it runs. A device with its ids
        // that stalls it or stays silent is what a boot started or stopped half-way
        // leaves: the ids are still on the bus, but nothing answers as the ROM, and
        // only a fresh start into it helps.
        if (e.code() == usb::ERROR_PIPE || e.code() == usb::ERROR_TIMEOUT) throw usb::Error(e, kNotBootRomAnyMore);
        throw;
    }
    // Cut to what arrived, so a short reply comes back short and the caller has to check its size.
    reply.resize(static_cast<size_t>(n));
    return reply;
}

void AmlogicSoC::tplCommand(uint16_t subcode, ByteView command) { controlOut(REQ_TPL_CMD, 0, subcode, command); }

void AmlogicSoC::sendPassword(ByteView password) {
    if (password.size() != 64) throw ValueError("Password size is 64bytes");
    controlOut(REQ_PASSWORD, 0, 0, password);
}

void AmlogicSoC::nop() { controlOut(REQ_NOP, 0, 0, {}); }

// ---- small memory and register requests ----

void AmlogicSoC::writeSimpleMemory(uint32_t address, ByteView data) {
    if (data.size() > MAX_SIMPLE_LENGTH) throw ValueError("Maximum size of 64bytes");
    controlOut(REQ_WRITE_MEM, hi16(address), lo16(address), data);
}

void AmlogicSoC::writeMemory(uint32_t address, ByteView data) {
    // Split to fit one request each: 150 bytes go as 64, 64 and 22 at address, address + 64 and
    // address + 128. A failure part-way leaves the earlier pieces written.
    for (size_t offset = 0; offset < data.size(); offset += MAX_SIMPLE_LENGTH) {
        size_t len = std::min(MAX_SIMPLE_LENGTH, data.size() - offset);
        next_transfer();
        writeSimpleMemory(address + static_cast<uint32_t>(offset), data.subspan(offset, len));
    }
}

Bytes AmlogicSoC::readSimpleMemory(uint32_t address, size_t length) {
    if (length == 0) return {};
    if (length > MAX_SIMPLE_LENGTH) throw ValueError("Maximum size of 64bytes");
    Bytes buf(length);
    int n = dev->control_transfer(VENDOR_IN, REQ_READ_MEM, hi16(address), lo16(address), buf.data(),
                                  static_cast<uint16_t>(length));
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::vector<Bytes> AmlogicSoC::readMemory(uint32_t address, size_t length) {
    // One entry per request, not joined: 100 bytes give chunks of 64 and 36, and a chunk is
    // shorter still if the device sent less.
    std::vector<Bytes> chunks;
    for (size_t offset = 0; offset < length; offset += MAX_SIMPLE_LENGTH) {
        size_t len = std::min(MAX_SIMPLE_LENGTH, length - offset);
        next_transfer();
        chunks.push_back(readSimpleMemory(address + static_cast<uint32_t>(offset), len));
    }
    return chunks;
}

// The opcode in wValue picks the operation and the block carries the four operands; the register
// methods below are this call with the operands they do not use set to 0.
void AmlogicSoC::modifyMemory(uint16_t opcode, uint32_t address1, uint32_t data, uint32_t mask, uint32_t address2) {
    wire::Block16 block = wire::modify_block(address1, data, mask, address2);
    controlOut(REQ_MODIFY_MEM, opcode, 0, block);
}

uint32_t AmlogicSoC::readReg(uint32_t address) {
    Bytes b = readSimpleMemory(address, 4);
    // A short answer is one, not a smaller value.
    if (b.size() < 4) {
        char why[80];
        std::snprintf(why, sizeof why, "short read at 0x%x: the board answered %zu of 4 bytes", address, b.size());
        throw ValueError(why);
    }
    uint32_t value = 0;
    for (size_t i = 0; i < b.size(); ++i) value |= static_cast<uint32_t>(b[i]) << (8 * i);
    return value;
}

void AmlogicSoC::writeReg(uint32_t address, uint32_t value) { modifyMemory(0, address, value, 0, 0); }
void AmlogicSoC::maskRegAND(uint32_t address, uint32_t mask) { modifyMemory(1, address, 0, mask, 0); }
void AmlogicSoC::maskRegOR(uint32_t address, uint32_t mask) { modifyMemory(2, address, 0, mask, 0); }
void AmlogicSoC::maskRegNAND(uint32_t address, uint32_t mask) { modifyMemory(3, address, 0, mask, 0); }
void AmlogicSoC::writeRegBits(uint32_t address, uint32_t mask, uint32_t value) {
    modifyMemory(4, address, value, mask, 0);
}
// The destination is the first address here and the source the second; memcpy below passes them
// the other way round, with n in the data operand.
void AmlogicSoC::copyReg(uint32_t source, uint32_t dest) { modifyMemory(5, dest, 0, 0, source); }
void AmlogicSoC::copyRegMaskAND(uint32_t source, uint32_t dest, uint32_t mask) {
    modifyMemory(6, dest, 0, mask, source);
}
void AmlogicSoC::memcpy(uint32_t dest, uint32_t src, uint32_t n) { modifyMemory(7, src, n, 0, dest); }

// ---- large memory transfers ----

// One large transfer of length bytes, the data from position pos of the source on.
uint64_t AmlogicSoC::openLarge(uint8_t request, uint64_t address, uint64_t length, size_t blockLength, bool fill,
                               uint8_t& endpoint) {
    wire::check_block_length(blockLength);
    if (length % blockLength != 0) {
        if (!fill) throw ValueError("Large Data must be a multiple of block length");
        length = (length / blockLength + 1) * blockLength;
    }
    const uint64_t blocks = length / blockLength;
    check_block_count(blocks);
    const wire::Block16 param = wire::large_param_block(address, length);
    endpoint = request == REQ_WR_LARGE_MEM ? bulkOutEndpoint() : bulkInEndpoint();
    next_transfer();
    controlOut(request, static_cast<uint16_t>(blockLength), static_cast<uint16_t>(blocks), param);
    return blocks;
}

void AmlogicSoC::largeWrite(uint64_t address, uint64_t length, uint64_t pos, const DataSource& source,
                            size_t blockLength, bool fill) {
    uint8_t out = 0;
    openLarge(REQ_WR_LARGE_MEM, address, length, blockLength, fill, out);
    Bytes last;  // the filled-up last block
    for (uint64_t at = 0; at < length; at += blockLength) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(blockLength, length - at));
        ByteView block = source(pos + at, n);
        if (block.size() != n) throw ValueError("Large Data source gave fewer bytes than asked for");
        if (n < blockLength) {
            last.assign(block.begin(), block.end());
            last.resize(blockLength, 0);
            block = last;
        }
        next_transfer();
        dev->bulk_transfer(out, out_ptr(block), static_cast<int>(blockLength), WRITE_TIMEOUT_MS);
    }
}

void AmlogicSoC::writeLargeMemory(uint64_t address, uint64_t length, const DataSource& source, size_t blockLength,
                                  bool fill) {
    // Checked here as well because large_split uses blockLength before largeWrite gets to check
    // it.
    wire::check_block_length(blockLength);
    uint64_t pos = 0;
    for (uint64_t len : wire::large_split(length, blockLength)) {
        // pos moves the target address and the position in the source together, so each piece
        // continues where the last one ended.
        largeWrite(address + pos, len, pos, source, blockLength, fill);
        pos += len;
    }
}

void AmlogicSoC::writeLargeMemory(uint64_t address, ByteView data, size_t blockLength, bool fill) {
    writeLargeMemory(
        address, data.size(), [data](uint64_t pos, size_t n) { return data.subspan(pos, n); }, blockLength, fill);
}

void AmlogicSoC::largeRead(uint64_t address, uint64_t length, const BlockSink& sink, size_t blockLength, bool fill) {
    uint8_t in = 0;
    const uint64_t blocks = openLarge(REQ_RD_LARGE_MEM, address, length, blockLength, fill, in);
    Bytes block(blockLength);
    for (uint64_t i = 0; i < blocks; ++i) {
        next_transfer();
        int n = dev->bulk_transfer(in, block.data(), static_cast<int>(blockLength), LARGE_READ_TIMEOUT_MS);
        sink(ByteView(block).first(static_cast<size_t>(n)));
    }
}

std::vector<Bytes> AmlogicSoC::_readLargeMemory(uint64_t address, uint64_t length, size_t blockLength, bool fill) {
    std::vector<Bytes> result;
    largeRead(
        address, length, [&](ByteView b) { result.emplace_back(b.begin(), b.end()); }, blockLength, fill);
    return result;
}

void AmlogicSoC::readLargeMemory(uint64_t address, uint64_t length, const BlockSink& sink, size_t blockLength,
                                 bool fill) {
    wire::check_block_length(blockLength);
    uint64_t pos = 0;
    for (uint64_t len : wire::large_split(length, blockLength)) {
        largeRead(address + pos, len, sink, blockLength, fill);
        pos += len;
    }
}

std::vector<std::vector<Bytes>> AmlogicSoC::readLargeMemory(uint64_t address, uint64_t length, size_t blockLength,
                                                            bool fill) {
    wire::check_block_length(blockLength);
    // One inner list per transfer, holding that transfer's blocks in order.
    std::vector<std::vector<Bytes>> result;
    uint64_t pos = 0;
    for (uint64_t len : wire::large_split(length, blockLength)) {
        result.push_back(_readLargeMemory(address + pos, len, blockLength, fill));
        pos += len;
    }
    return result;
}

// ---- BL2 data service ----

std::pair<uint32_t, uint32_t> AmlogicSoC::getBootAMLC() {
    const uint8_t out = bulkOutEndpoint();
    const uint8_t in = bulkInEndpoint();
    // The order is fixed: request, read the block, parse it, then acknowledge. The acknowledgement
    // goes out only if parsing did not throw.
    controlOut(REQ_GET_AMLC, static_cast<uint16_t>(AMLC_AMLS_BLOCK_LENGTH), 0, {});
    Bytes buf(AMLC_AMLS_BLOCK_LENGTH);
    int n = dev->bulk_transfer(in, buf.data(), static_cast<int>(buf.size()), AMLC_FETCH_TIMEOUT_MS);
    buf.resize(static_cast<size_t>(n));
    wire::AmlcRequest req = wire::parse_amlc_request(buf);
    wire::Block16 okay = wire::okay_reply();
    dev->bulk_transfer(out, okay.data(), static_cast<int>(okay.size()), WRITE_TIMEOUT_MS);
    return {req.length, req.offset};
}

void AmlogicSoC::_writeAMLCData(uint64_t offset, ByteView data) {
    char msg[128];
    // The offset travels in wValue as a count of AMLC_AMLS_BLOCK_LENGTH units, 16 bits wide: 65536
    // units of 512 bytes make the 32 MiB of the message.
    if (offset / AMLC_AMLS_BLOCK_LENGTH > 0xFFFF) {
        snprintf(msg, sizeof msg, "AMLC offset %llu is beyond what the request carries (32 MiB)",
                 static_cast<unsigned long long>(offset));
        throw ValueError(msg);
    }
    // The length travels as size minus one, so 65536 fits as 65535; an empty transfer has no such
    // form and would also come out as 65535.
    if (data.empty() || data.size() > AMLC_MAX_TRANSFERT_LENGTH) {
        snprintf(msg, sizeof msg, "AMLC transfer of %zu bytes is outside 1 to 65536", data.size());
        throw ValueError(msg);
    }
    const uint8_t out = bulkOutEndpoint();
    const uint8_t in = bulkInEndpoint();
    next_transfer();
    controlOut(REQ_WRITE_AMLC, static_cast<uint16_t>(offset / AMLC_AMLS_BLOCK_LENGTH),
               static_cast<uint16_t>(data.size() - 1), {});
    for (size_t pos = 0; pos < data.size(); pos += AMLC_MAX_BLOCK_LENGTH) {
        size_t len = std::min(AMLC_MAX_BLOCK_LENGTH, data.size() - pos);
        next_transfer();
        dev->bulk_transfer(out, out_ptr(data.subspan(pos, len)), static_cast<int>(len), WRITE_TIMEOUT_MS);
    }
    // One acknowledgement covers the whole transfer, not each block, so a bad one does not tell
    // which block failed.
    Bytes ack(16);
    int n = dev->bulk_transfer(in, ack.data(), static_cast<int>(ack.size()), WRITE_TIMEOUT_MS);
    ack.resize(static_cast<size_t>(n));
    if (!wire::is_okay_ack(ack)) throw ValueError("Invalid AMLC Data Write Ack " + wire::render(ack));
}

void AmlogicSoC::writeAMLCData(unsigned seq, uint64_t amlcOffset, ByteView data) {
    // The pieces are placed from offset 0, whatever amlcOffset is: 100000 bytes go as 65536 at 0
    // and 34464 at 65536, each acknowledged before the next. Only the block built from seq and the
    // whole data goes to amlcOffset, and it goes last.
    for (size_t pos = 0; pos < data.size(); pos += AMLC_MAX_TRANSFERT_LENGTH) {
        size_t len = std::min(AMLC_MAX_TRANSFERT_LENGTH, data.size() - pos);
        _writeAMLCData(pos, data.subspan(pos, len));
    }
    Bytes block = wire::amls_block(seq, data);
    _writeAMLCData(amlcOffset, block);
}

}  // namespace kv::bootrom

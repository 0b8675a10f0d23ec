// The wire formats of the boot ROM and of BL2, each packed or parsed in one place.
// All numbers little-endian and unsigned.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bootrom/protocol.h"

namespace kv::wire {

inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

using Block16 = std::array<uint8_t, 16>;

// Data stage of REQ_MODIFY_MEM: address1, data, mask, address2.
Block16 modify_block(uint32_t address1, uint32_t data, uint32_t mask, uint32_t address2);

// Data stage of a large transfer: address, total length, 0, 0. Refuses values that
// do not fit their 32-bit fields.
Block16 large_param_block(uint64_t address, uint64_t total_length);

// Lengths of the large transfers that carry `total` bytes, in order: each at most
// MAX_LARGE_BLOCK_COUNT blocks, the last one holding what is left.
std::vector<uint64_t> large_split(uint64_t total, size_t block_length);

// Refuses a block length that wValue cannot carry.
void check_block_length(size_t block_length);

struct AmlcRequest {
    uint32_t length;
    uint32_t offset;
};

// The first 16 bytes of a fetch: "AMLC", 4 bytes not looked at, length, offset.
AmlcRequest parse_amlc_request(ByteView received);

// "OKAY" followed by twelve zero bytes.
Block16 okay_reply();

// A write acknowledgement is good when it begins with "OKAY".
bool is_okay_ack(ByteView received);

// Header "AMLS", seq, 0 0 0, checksum, 0, then bytes 16..511 of data.
Bytes amls_block(unsigned seq, ByteView data);

uint32_t amls_checksum(ByteView data);

// Received bytes as they go into a message: printable ASCII as is, others as \xNN.
std::string render(ByteView bytes);

}  // namespace kv::wire

#include "bootrom/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kv::wire {
namespace {

constexpr uint8_t kOkay[4] = {'O', 'K', 'A', 'Y'};
constexpr uint8_t kAmlc[4] = {'A', 'M', 'L', 'C'};
constexpr uint8_t kAmls[4] = {'A', 'M', 'L', 'S'};

}  // namespace

Block16 modify_block(uint32_t address1, uint32_t data, uint32_t mask, uint32_t address2) {
    Block16 b{};
    put_le32(&b[0], address1);
    put_le32(&b[4], data);
    put_le32(&b[8], mask);
    put_le32(&b[12], address2);
    return b;
}

Block16 large_param_block(uint64_t address, uint64_t total_length) {
    char msg[128];
    if (address > UINT32_MAX) {
        snprintf(msg, sizeof msg, "Address 0x%llx does not fit in 32 bits", static_cast<unsigned long long>(address));
        throw bootrom::ValueError(msg);
    }
    if (total_length > UINT32_MAX) {
        snprintf(msg, sizeof msg, "Length %llu does not fit in 32 bits", static_cast<unsigned long long>(total_length));
        throw bootrom::ValueError(msg);
    }
    Block16 b{};
    put_le32(&b[0], static_cast<uint32_t>(address));
    put_le32(&b[4], static_cast<uint32_t>(total_length));
    return b;
}

std::vector<uint64_t> large_split(uint64_t total, size_t block_length) {
    std::vector<uint64_t> parts;
    const uint64_t most = static_cast<uint64_t>(bootrom::proto::MAX_LARGE_BLOCK_COUNT) * block_length;
    for (uint64_t pos = 0; pos < total; pos += most) parts.push_back(std::min(most, total - pos));
    return parts;
}

void check_block_length(size_t block_length) {
    if (block_length == 0 || block_length > 0xFFFF) {
        char msg[96];
        snprintf(msg, sizeof msg, "Block length %zu is outside 1 to 65535", block_length);
        throw bootrom::ValueError(msg);
    }
}

AmlcRequest parse_amlc_request(ByteView received) {
    if (received.size() < 16) {
        char msg[64];
        snprintf(msg, sizeof msg, "AMLC Request too short (%zu bytes): ", received.size());
        throw bootrom::ValueError(msg + render(received));
    }
    if (!std::equal(std::begin(kAmlc), std::end(kAmlc), received.begin()))
        throw bootrom::ValueError("Invalid AMLC Request " + render(received.first(16)));
    return {get_le32(&received[8]), get_le32(&received[12])};
}

Block16 okay_reply() {
    Block16 b{};
    std::memcpy(b.data(), kOkay, 4);
    return b;
}

bool is_okay_ack(ByteView received) {
    // This form of std::equal does not know where received ends, so the size test comes first.
    return received.size() >= 4 && std::equal(std::begin(kOkay), std::end(kOkay), received.begin());
}

uint32_t amls_checksum(ByteView data) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= data.size(); i += 4) sum += get_le32(&data[i]);
    uint32_t tail = 0;
    // One to three leftover bytes count as a word padded with zeros: 01 00 00 00 02 03 sums to 1 +
    // 0x0302 = 0x303.
    for (size_t k = 0; i + k < data.size(); ++k) tail |= static_cast<uint32_t>(data[i + k]) << (8 * k);
    return sum + tail;
}

Bytes amls_block(unsigned seq, ByteView data) {
    if (seq > 0xFF) {
        char msg[96];
        snprintf(msg, sizeof msg, "AMLS sequence number %u does not fit in one byte", seq);
        throw bootrom::ValueError(msg);
    }
    const size_t len = std::max<size_t>(16, std::min(data.size(), bootrom::proto::AMLC_AMLS_BLOCK_LENGTH));
    Bytes block(len, 0);
    if (data.size() > 16) std::copy(data.begin() + 16, data.begin() + len, block.begin() + 16);
    std::memcpy(block.data(), kAmls, 4);
    block[4] = static_cast<uint8_t>(seq);
    put_le32(&block[8], amls_checksum(data));
    return block;
}

std::string render(ByteView bytes) {
    if (bytes.empty()) return "(no bytes)";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t c : bytes) {
        // A backslash is escaped too, as \x5c, so that received text cannot pass for an escape.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace kv::wire

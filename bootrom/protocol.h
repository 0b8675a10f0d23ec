// The boot ROM's and BL2's protocol as numbers: request codes, flags and sizes, and
// the byte types everything on the wire is made of. Shared by the client, the wire
// formats and whatever stands in for the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace kv::bootrom {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The client's own errors: a value that the protocol or its fields cannot carry.
// USB failures keep their own type, usb::Error.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace proto {

// bRequest of the vendor control requests.
inline constexpr uint8_t REQ_WRITE_MEM = 0x01;
inline constexpr uint8_t REQ_READ_MEM = 0x02;
inline constexpr uint8_t REQ_FILL_MEM = 0x03;
inline constexpr uint8_t REQ_MODIFY_MEM = 0x04;
inline constexpr uint8_t REQ_RUN_IN_ADDR = 0x05;
inline constexpr uint8_t REQ_WRITE_AUX = 0x06;
inline constexpr uint8_t REQ_READ_AUX = 0x07;
inline constexpr uint8_t REQ_WR_LARGE_MEM = 0x11;
inline constexpr uint8_t REQ_RD_LARGE_MEM = 0x12;
inline constexpr uint8_t REQ_IDENTIFY_HOST = 0x20;
inline constexpr uint8_t REQ_TPL_CMD = 0x30;
inline constexpr uint8_t REQ_TPL_STAT = 0x31;
inline constexpr uint8_t REQ_PASSWORD = 0x35;
inline constexpr uint8_t REQ_NOP = 0x36;
inline constexpr uint8_t REQ_GET_AMLC = 0x50;
inline constexpr uint8_t REQ_WRITE_AMLC = 0x60;

// Set in the address word of REQ_RUN_IN_ADDR.
inline constexpr uint32_t FLAG_KEEP_POWER_ON = 0x10;

inline constexpr size_t MAX_SIMPLE_LENGTH = 64;
inline constexpr size_t MAX_LARGE_BLOCK_COUNT = 65535;
inline constexpr size_t AMLC_AMLS_BLOCK_LENGTH = 512;
inline constexpr size_t AMLC_MAX_BLOCK_LENGTH = 16384;
inline constexpr size_t AMLC_MAX_TRANSFERT_LENGTH = 65536;

}  // namespace proto
}  // namespace kv::bootrom

// The byte types are every folder's vocabulary, not only the boot ROM's.
namespace kv {
using bootrom::Bytes;
using bootrom::ByteView;
}  // namespace kv

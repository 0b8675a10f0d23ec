// Parsing of kvboot's arguments and the text it prints for memory.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kv::cli {

// Bad usage: a wrong command, a missing or extra argument, a number that does not
// parse or does not fit. kvboot exits 2 on it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A number in decimal or with a 0x prefix in hexadecimal, at most `max`. Leading
// zeros are decimal, never octal. `what` names the argument in the error.
uint64_t parse_number(const QString& text, const char* what, uint64_t max);

inline uint32_t parse_u32(const QString& text, const char* what) {
    return static_cast<uint32_t>(parse_number(text, what, UINT32_MAX));
}
inline uint16_t parse_u16(const QString& text, const char* what) {
    return static_cast<uint16_t>(parse_number(text, what, UINT16_MAX));
}

// Bytes written as hex digits, two per byte; blanks, ':' and '-' may separate
// them, and the words of several arguments are joined.
std::vector<uint8_t> parse_hex_bytes(const QStringList& words);

// Refuses a range [address, address + length) that leaves the 32-bit address space.
void check_range(uint32_t address, uint64_t length);

// Sixteen bytes a line: address, the bytes in hex, and the printable ones as text.
QStringList hex_dump(uint32_t address, const std::vector<uint8_t>& data);

}  // namespace kv::cli

// Reads a fuzz input as a stream of choices. Past its end every read gives 0, so
// that any input, however short, decodes to one definite case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    bool flag() { return u8() & 1; }
    // 0 .. n-1 (n > 0).
    uint32_t below(uint32_t n) { return (n <= 256 ? u8() : n <= 65536 ? u16() : u32()) % n; }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> b;
        b.reserve(n);
        for (size_t i = 0; i < n && pos_ < size_; ++i) b.push_back(data_[pos_++]);
        return b;
    }
    std::vector<uint8_t> rest() { return bytes(size_ - pos_); }
    bool empty() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace kv::fuzz

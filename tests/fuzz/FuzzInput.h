// A reader over one fuzz input: numbers and byte runs taken from the front, never past the end
// (missing bytes read as zero), so every input drives the target somewhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace openvpn::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    bool empty() const { return pos_ >= data_.size(); }
    std::size_t left() const { return data_.size() - pos_; }

    std::uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }
    bool flag() { return u8() & 1; }

    // Up to n bytes.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, left());
        std::vector<std::uint8_t> out(data_.begin() + static_cast<long>(pos_),
                                      data_.begin() + static_cast<long>(pos_ + n));
        pos_ += n;
        return out;
    }
    // A run that starts with its own 16-bit length.
    std::vector<std::uint8_t> chunk() { return bytes(u16()); }
    std::vector<std::uint8_t> rest() { return bytes(left()); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// A property the target checks: a failure aborts, so the fuzzer keeps the input.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace openvpn::fuzz

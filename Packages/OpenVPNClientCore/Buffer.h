// Byte helpers of the wire code: big-endian fields and a bounds-checked reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace openvpn {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline void putU8(Bytes& out, std::uint8_t value) {
    out.push_back(value);
}
// Big-endian: putU16(out, 0x1234) appends 0x12 and then 0x34.
inline void putU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
// Shifts of 24, 16, 8 and 0 emit the four bytes most significant first.
inline void putU32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void putBytes(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The caller must provide four readable bytes; Reader::u32 checks left() before calling this.
inline std::uint32_t readU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The view aliases the string's storage and must not outlive it.
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads fields front to back; every read fails (nullopt) rather than run past the end.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}

    // On failure pos_ does not move, so the caller can still try a different read at the same
    // place.
    std::optional<std::uint8_t> u8() {
        if (left() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<std::uint16_t> u16() {
        if (left() < 2) return std::nullopt;
        auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<std::uint32_t> u32() {
        if (left() < 4) return std::nullopt;
        auto v = readU32(data_.data() + pos_);
        pos_ += 4;
        return v;
    }
    // take returns a view into the constructor's data, not a copy, so it is valid only while that
    // buffer lives.
    std::optional<ByteView> take(std::size_t n) {
        if (left() < n) return std::nullopt;
        auto v = data_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    // rest does not advance. left cannot underflow because every read checks it first, so pos_
    // never passes the size.
    ByteView rest() const { return data_.subspan(pos_); }
    std::size_t left() const { return data_.size() - pos_; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

}  // namespace openvpn

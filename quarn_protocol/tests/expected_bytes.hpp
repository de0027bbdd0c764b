#pragma once
// Expected streams assembled by hand, little-endian, so layouts and digests are checked against
// bytes the codecs under test did not write.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include <quarn_core/blake3.hpp>

namespace quarn_protocol::testing {

struct Bytes {
    std::vector<std::uint8_t> v;
    /// The low `n` bytes of `x`, least significant first.
    Bytes& le(std::uint64_t x, int n) {
        for (int i = 0; i < n; ++i)
            v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        return *this;
    }
    Bytes& text(std::string_view s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& raw(std::span<const std::uint8_t> b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    Bytes& bytes(std::initializer_list<std::uint8_t> b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    /// BLAKE3 of what was assembled.
    quarn_core::Hash32 hash() const { return quarn_core::blake3(v); }
};

} // namespace quarn_protocol::testing

#pragma once

#include <algorithm>
#include <string>

namespace quarn_asset {

/// Strict bytewise order of texts; std::string compares chars, which may be signed.
inline bool bytewise_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

} // namespace quarn_asset

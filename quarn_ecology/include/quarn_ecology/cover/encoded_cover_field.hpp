#pragma once
// The ground-cover climate field in its run-length-coded form, as the vegetation state and every
// vegetation frame carry it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include <quarn_ecology/cover/cover_error.hpp>

namespace quarn_ecology::cover {

inline constexpr std::uint32_t kMaxCoverSide = 512;
inline constexpr std::size_t kMaxCoverBytes = 2'097'152;

/// Byte form: the runs of planes 0 to 3 (class, moisture, temperature, water) back to back; a run
/// is (count 1..=255, value); each plane holds side x side bytes, row-major, and no run crosses
/// into the next plane.
struct EncodedCoverField {
    std::uint32_t side = 0;  ///< cells per edge; 0: no field (then no bytes)
    std::vector<std::uint8_t> bytes;

    /// Error: Limits when side is above 512 or the bytes exceed 2 MiB.
    std::expected<void, CoverError> check_limits() const;

    friend bool operator==(const EncodedCoverField&, const EncodedCoverField&) = default;
};

} // namespace quarn_ecology::cover

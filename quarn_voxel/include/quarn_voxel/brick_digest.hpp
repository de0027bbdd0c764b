#pragma once
// The content hash of a brick and the digest that stands in for a brick that is not resident.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include <quarn_voxel/cell.hpp>

namespace quarn_voxel {

/// The 32-byte BLAKE3 content hash of a brick, independent of its storage form.
struct BrickHash {
    std::array<std::uint8_t, 32> bytes{};

    /// 64 lowercase hex digits, byte 0 first (the text form used inside messages and listings).
    std::string hex() const;
    std::span<const std::uint8_t, 32> span() const { return bytes; }
    friend constexpr auto operator<=>(const BrickHash&, const BrickHash&) = default;
};

/// The summary of one brick: what the terrain catalogue and the topology digest need of it.
struct BrickDigest {
    Revision revision;
    BrickHash content_hash;
    std::uint32_t solid_cells = 0;
    /// True only when the brick's modified_air flag is set and every cell is air.
    bool modified_air = false;
    friend constexpr bool operator==(const BrickDigest&, const BrickDigest&) = default;
};

/// "BrickHash([B0, B1, ..., B31])" with the bytes in decimal.
std::string to_string(const BrickHash& hash);
/// "BrickDigest { revision: Revision(R), content_hash: BrickHash([..]), solid_cells: N, modified_air: F }".
std::string to_string(const BrickDigest& digest);

} // namespace quarn_voxel

QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::BrickHash);
QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::BrickDigest);

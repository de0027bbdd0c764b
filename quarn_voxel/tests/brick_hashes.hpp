#pragma once
// Brick content hashes assembled by hand, so tests compare against bytes the brick did not write.

#include <cstdint>
#include <string>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_voxel/brick.hpp>

namespace quarn_voxel::testing {

/// The content hash of a brick whose cells are all `material`.
inline BrickHash uniform_hash(MaterialId material, bool modified_air) {
    std::vector<std::uint8_t> bytes = {14, 0, 0, 0};
    for (char c : std::string("quarn.brick.v1"))
        bytes.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t b : {std::uint8_t(modified_air ? 1 : 0), std::uint8_t(1), std::uint8_t(0), std::uint8_t(0),
                           std::uint8_t(0), std::uint8_t(0), std::uint8_t(0), std::uint8_t(0)})
        bytes.push_back(b);
    bytes.push_back(static_cast<std::uint8_t>(material & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(material >> 8));
    return BrickHash{quarn_core::blake3(bytes)};
}

} // namespace quarn_voxel::testing

#pragma once
// Buoyancy of detached bodies: each body is stood for by at most 2048 sample points taken from
// its solid cells, shared and cached until the body's volume changes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

inline constexpr std::size_t kBuoyancyMaxPoints = 2048;
/// Water density × gravity, N/m³.
inline constexpr double kBuoyancyWaterWeight = 9810.0;

struct BuoyancySamples {
    /// Centres of sampled solid cells in the volume's own cell frame (cell units).
    std::vector<std::array<float, 3>> points;
    /// m³ one point stands for: stride × cell volume.
    double sample_volume = 0;
    /// m³ of all solid cells.
    double total_volume = 0;
};

struct BuoyancyCacheEntry {
    /// The body volume's change stamp when sampled.
    std::uint64_t change_stamp = 0;
    std::shared_ptr<const BuoyancySamples> samples;
};

using BuoyancyCache = std::unordered_map<quarn_core::EntityId, BuoyancyCacheEntry>;

struct BuoyancyReport {
    /// Bodies with submerged volume.
    std::uint64_t bodies = 0;
    /// Their summed submerged volume, m³.
    double volume = 0;
    friend bool operator==(const BuoyancyReport&, const BuoyancyReport&) = default;
};

/// The samples of a body volume: every ceil(n / 2048)-th of its n solid cells (x fastest, then
/// y, then z); none when it has no solid cell or its occupancy cannot be extracted.
std::optional<BuoyancySamples> occupancy_sample_points(const quarn_voxel::Volume& volume);

} // namespace quarn_sim

#pragma once
// The voxel-run rules as a checker that can be fed runs in pieces, so the reader can check each
// block of runs while it is still in cache.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <quarn_asset/asset.hpp>
#include <quarn_asset/asset_error.hpp>

namespace quarn_asset {

class RunChecker {
public:
    RunChecker(std::span<const Part> parts, std::size_t material_count, std::size_t tint_count);

    /// Checks the next runs in list order; the first fault, in rule order.
    std::expected<void, AssetError> check(std::span<const VoxelRun> runs);

private:
    std::vector<std::uint32_t> m_ids; // sorted
    std::size_t m_material_count;
    std::size_t m_tint_count;
    std::uint64_t m_total = 0;
    std::optional<VoxelRun> m_previous;
};

/// Reads "VOXL" and checks its runs against the given counts as it copies them. A read fault is
/// the error; a rule fault does not stop the read and is left in `run_fault` for the caller to
/// report at its own place in the check order.
std::expected<std::vector<VoxelRun>, AssetError> parse_voxl_checked(std::span<const std::uint8_t> payload,
                                                                   RunChecker& checker,
                                                                   std::optional<AssetError>& run_fault);

} // namespace quarn_asset

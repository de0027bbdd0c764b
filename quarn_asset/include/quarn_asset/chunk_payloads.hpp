#pragma once
// Readers of the decoded chunk payloads. Each consumes its whole payload and bounds every list by
// the bytes left before allocating it.
//
// META: uuid [16], cell-size code u8, axis convention u8, pivot i32×3, name u16-text,
//       required features u64, optional features u64, tag count u16, tags (u8-text key, u16-text value)
// MTRL: count u16, keys u8-text
// PALT: count u16, r g b per entry
// PART: count u16, records: id u32, parent u32, name u8-text, translation i32×3, rotation i16×4,
//       scale u16×3, structural profile slot u16
// VOXL: encoding u8 (= 0), count u32, runs: part u32, start i32×3, length u32, material u16, tint u16
// ANIM: clip count u16, clips: name u8-text, duration u32, loop u8, track count u16, tracks
//       (part u32, key count u16, keys: tick u32, interpolation u8, field mask u8, fields),
//       event count u16, events (tick u32, name u8-text)

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <quarn_asset/asset.hpp>
#include <quarn_asset/asset_error.hpp>

namespace quarn_asset {

inline constexpr std::uint64_t kFeatureStructuralProfiles = 1; ///< required-mask bit 0
inline constexpr std::uint64_t kFeatureLayers = 1;             ///< optional-mask bit 0

struct MetaChunk {
    std::array<std::uint8_t, 16> uuid{};
    std::uint8_t cell_size_code = 0;
    std::array<std::int32_t, 3> pivot_subcells{};
    std::string name;
    std::uint64_t required_features = 0;
    std::uint64_t optional_features = 0;
    std::map<std::string, std::string> tags;
};

std::expected<MetaChunk, AssetError> parse_meta(std::span<const std::uint8_t> payload);
std::expected<std::vector<std::string>, AssetError> parse_mtrl(std::span<const std::uint8_t> payload);
std::expected<std::vector<std::array<std::uint8_t, 3>>, AssetError> parse_palt(std::span<const std::uint8_t> payload);
/// The parts, already run through validate_part_hierarchy.
std::expected<std::vector<Part>, AssetError> parse_part(std::span<const std::uint8_t> payload);
std::expected<std::vector<VoxelRun>, AssetError> parse_voxl(std::span<const std::uint8_t> payload);
std::expected<std::vector<Clip>, AssetError> parse_anim(std::span<const std::uint8_t> payload);

} // namespace quarn_asset

#pragma once
// The world's vegetation as the frame its clients draw, and that frame cut into the chunks of one
// vegetation keyframe.
//
// Frame, compact record-body encoding: u16 schema 10, u64 clock_ms, u32 season, u64 seed, the
// species list, the organisms as drawn (id, species, root, vitality, at most 32 grown skeleton
// cells), the cover species, the cover field (u32 side and a byte string) and the disturbed list.

#include <cstdint>
#include <span>
#include <vector>

#include <quarn_ecology/living/vegetation_state.hpp>
#include <quarn_protocol/vegetation.hpp>

namespace brimlet_server {

/// Skeleton cells an organism is drawn around.
inline constexpr std::size_t kDrawnCells = 32;

/// The frame of `state`: living organisms only, each with its grown (not lost) skeleton cells,
/// evenly thinned to at most 32; frames past 4 MiB leave out the organisms that do not fit.
std::vector<std::uint8_t> encode_vegetation_frame(const quarn_ecology::living::VegetationState& state);

/// The chunks of keyframe `keyframe_id` carrying `frame` (at most 4 MiB), in order, each but the
/// last with 49152 bytes, all with the frame's BLAKE3 hash.
std::vector<quarn_protocol::VegetationSnapshot> vegetation_chunks(std::span<const std::uint8_t> frame,
                                                                  std::uint64_t keyframe_id);

} // namespace brimlet_server

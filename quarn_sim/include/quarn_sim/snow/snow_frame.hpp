#pragma once
// The snow of one cohort-map key as the snow surface frame that the client's snow stream takes.

#include <cstdint>

#include <quarn_protocol/snow.hpp>

#include <quarn_sim/snow/snow.hpp>

namespace quarn_sim {

/// The frame of `key`: its cohorts as surfaces (depth replayed to the history's last tick, in
/// 1/65536 units) and those of its marks that such a frame may carry. A key without cohorts or
/// marks gives an empty frame, which removes the key's snow on the client.
quarn_protocol::SnowSurfaceFrame snow_surface_frame(const SnowState& snow, const SnowKey& key, std::uint64_t epoch,
                                                    std::uint64_t sequence, std::uint64_t tick);

/// One mark as a frame footprint, whether or not a frame may carry it.
quarn_protocol::SnowFootprint snow_frame_footprint(const FootprintMark& mark);

} // namespace quarn_sim

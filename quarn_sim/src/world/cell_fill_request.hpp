#pragma once
// The request by which the world fills one cell of the terrain on its own behalf.

#include <quarn_core/ids.hpp>
#include <quarn_sim/intent/intent_request.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_sim {

/// A fill of radius 0 at the cell's centre, aimed at the terrain, without impulse.
inline IntentRequest cell_fill_request(quarn_core::RequestId id, const quarn_voxel::GlobalCell& cell,
                                       quarn_voxel::MaterialId material, std::uint64_t request_word) {
    IntentPayload payload;
    payload.kind = kIntentFill;
    payload.material = material;
    return IntentRequest{
        .impulse = std::nullopt,
        .payload = std::move(payload),
        .request_word_a = request_word,
        .id = id,
        .target_body = 0,
        .anchor = *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, 0),
    };
}

} // namespace quarn_sim

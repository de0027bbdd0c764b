/*
 * Lists the resident terrain bricks in a box round the viewer and tells whether a finished mesh
 * still matches the volume it was built from. A mesh carries tokens for the bricks it read, and
 * these are compared with the volume's present states unless an equal change stamp settles the
 * matter first. A level plan separately yields the mask of neighbours whose level differs. Nothing
 * is stored here between calls.
 */
#include <quarn_client/window/terrain_view.hpp>

#include <cmath>
#include <limits>

#include <quarn_client/window/bridge_shared.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_client::window {

// Bricks are 8 m on a side, and the added half moves from the low corner to the middle: x = 0
// gives 4.0 and x = -1 gives -4.0.
std::array<double, 3> brick_centre_m(const BrickCoord& b) {
    return {(static_cast<double>(b.x) + 0.5) * 8.0, (static_cast<double>(b.y) + 0.5) * 8.0,
            (static_cast<double>(b.z) + 0.5) * 8.0};
}

bool read_set_current(const quarn_jobs::TokenSet& read_set, const Volume& volume) {
    using quarn_voxel::BrickState;
    for (const quarn_jobs::AccessToken& t : read_set.tokens()) {
        const auto state = volume.brick_state(BrickCoord{t.x, t.y, t.z});
        switch (static_cast<quarn_jobs::TokenKind>(t.kind)) {
        case quarn_jobs::TokenKind::Resident:
            if (!state || state->kind != BrickState::Kind::Resident || state->revision.value != t.revision)
                return false;
            break;
        // A missing state counts as absent too, so only a brick that has since become something
        // else makes the set stale.
        case quarn_jobs::TokenKind::Absent:
            if (state && state->kind != BrickState::Kind::Absent)
                return false;
            break;
        case quarn_jobs::TokenKind::Failed:
            if (!state || state->kind != BrickState::Kind::Failed)
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

bool entry_current(const ChunkMeshEntry& entry, const Volume& volume) {
    // Stamp 0 never takes the shortcut. An equal non-zero stamp spares the walk over the tokens.
    return (entry.verified_stamp != 0 && entry.verified_stamp == volume.change_stamp()) ||
           read_set_current(entry.mesh.read_set, volume);
}

std::vector<BrickCoord> bricks_within_view(const Volume& volume, const std::array<double, 3>& viewer) {
    return bricks_within_view(volume, viewer, view_distance());
}

std::vector<BrickCoord> bricks_within_view(const Volume& volume, const std::array<double, 3>& viewer,
                                           float view_distance_m) {
    using quarn_core::saturating_cast;
    const std::int64_t cx = saturating_cast<std::int64_t>(std::floor(4.0 * viewer[0]));
    const std::int64_t cy = saturating_cast<std::int64_t>(std::floor(4.0 * viewer[1]));
    const std::int64_t cz = saturating_cast<std::int64_t>(std::floor(4.0 * viewer[2]));
    const std::int64_t r = saturating_cast<std::int64_t>(std::ceil(4.0f * view_distance_m));
    const auto add = [](std::int64_t a, std::int64_t b) {
        std::int64_t out = 0;
        // On overflow the result sticks at the end of the range that b points towards, so an
        // extreme viewer position gives a clipped box and not a wrapped one.
        if (__builtin_add_overflow(a, b, &out))
            return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        return out;
    };
    const auto sub = [&](std::int64_t a, std::int64_t b) { return add(a, -b); };
    // Cells are 0.25 m, so the box reaches 96 m down and 32 m up whatever the view distance: a
    // viewer at y = 10 has cy = 40 and gets cells -344 to 168.
    const quarn_voxel::GlobalCell lo{sub(cx, r), sub(cy, 384), sub(cz, r)};
    const quarn_voxel::GlobalCell hi{add(cx, r), add(cy, 128), add(cz, r)};
    const BrickCoord bl = lo.split().brick;
    const BrickCoord bh = hi.split().brick;
    std::vector<BrickCoord> out;
    for (std::int64_t z = bl.z; z <= bh.z; ++z)
        for (std::int64_t y = bl.y; y <= bh.y; ++y)
            for (std::int64_t x = bl.x; x <= bh.x; ++x) {
                const BrickCoord b{x, y, z};
                // The state query spares the brick's shared copy.
                const auto state = volume.brick_state(b);
                if (state && state->kind == quarn_voxel::BrickState::Kind::Resident)
                    out.push_back(b);
            }
    return out;
}

std::uint8_t neighbour_mismatch_mask(const BrickCoord& b, std::uint8_t level, const LevelPlan& plan) {
    if (plan.empty())
        return 0;
    return neighbour_mismatch_mask_by(b, level, [&](const BrickCoord& n) -> std::uint8_t {
        const auto it = plan.find(n);
        // A neighbour outside the plan is reported as 0xFF, not as level 0.
        return it == plan.end() ? 0xFF : it->second;
    });
}

} // namespace quarn_client::window

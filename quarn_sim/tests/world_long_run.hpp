#pragma once
// A long run of random edits on the showcase's world: carves, fills, replaces and carves of
// bodies, one a tick, from a fixed seed.

#include <cstdint>
#include <iterator>

#include <quarn_sim/intent/replace_intent.hpp>
#include <quarn_sim/intent/intent_request.hpp>
#include <quarn_sim/world/world.hpp>

#include "world_showcase_fixture.hpp"

namespace quarn_sim::long_run {

/// SplitMix64.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9E37'79B9'7F4A'7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in 0..n-1.
    std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n)); }

private:
    std::uint64_t m_state;
};

inline Brush cell_brush(quarn_voxel::GlobalCell cell, std::int64_t radius) {
    return *Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, radius);
}

/// The next random edit of the run; `id` numbers the requests. Carves reach through the thin
/// ground now and then, and fills in the air above it make blobs that fall as bodies, some of
/// them over the arena's edges.
inline IntentRequest random_edit(const World& world, Random& random, std::uint64_t id, bool floating = false) {
    namespace fx = showcase_fixture;
    IntentRequest request;
    request.id = quarn_core::RequestId{id};
    const std::int64_t x = random.below(64), z = random.below(64);
    const std::int64_t top = fx::ground_top(x, z);
    const std::int64_t roll = random.below(100);
    if (roll < 15 && !world.bodies().empty()) {
        auto body = world.bodies().begin();
        std::advance(body, random.below(static_cast<std::int64_t>(world.bodies().size())));
        const CellBounds& b = body->second.cell_bounds;
        const quarn_voxel::GlobalCell cell{b.min.x + random.below(b.max.x - b.min.x + 1),
                                           b.min.y + random.below(b.max.y - b.min.y + 1),
                                           b.min.z + random.below(b.max.z - b.min.z + 1)};
        request.target_body = body->first.value();
        request.payload = IntentPayload{kIntentCarve, 0, {}};
        request.anchor = cell_brush(cell, 256 * (1 + random.below(2)));
    } else if (roll < 50) {
        request.payload = IntentPayload{kIntentCarve, 0, {}};
        request.anchor = cell_brush({x, top - random.below(6), z}, 256 * (1 + random.below(3)));
    } else if (roll < 85) {
        request.payload = IntentPayload{kIntentFill, fx::kDirt, {}};
        // Most lie on the ground and one in five floats and falls as a body; with `floating`
        // any may float.
        const std::int64_t lift = floating                 ? 1 + random.below(12)
                                  : random.below(5) == 0 ? 4 + random.below(8)
                                                         : 1 + random.below(2);
        request.anchor = cell_brush({x, top + lift, z}, 256 * random.below(3));
    } else {
        const ReplaceIntent replace =
            ReplaceIntent::new_box({x, top - 1, z}, 0x010404, fx::kDirt | (std::uint32_t{fx::kGrass} << 16), fx::kGrass);
        request.payload = IntentPayload{kIntentReplace, 0, replace};
        request.anchor = replace.bounding_brush();
    }
    return request;
}

} // namespace quarn_sim::long_run

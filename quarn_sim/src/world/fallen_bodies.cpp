// Bodies that fell out of the world: below its lowest terrain cell, or past its sides, by a margin
// where nothing can stop them any more, and the physics step would carry them down for ever. Each is emptied by a
// request of the world's own, so its removal takes the road of any carved-away body: a commit,
// a journal entry and a transaction that replicas apply.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/world.hpp>

namespace quarn_sim {
namespace {

/// Cells (one brick height) below the terrain's lowest cell, bounding sphere and all, past which
/// a body is gone: no terrain lies below that cell, so nothing is left for it to land on.
constexpr double kFallMarginCells = 32.0;
/// The most cells a replace box spans on an axis. A larger body loses the part its box covers;
/// the parts left are bodies below the margin too and go the same way on later ticks.
constexpr std::int64_t kMaxBoxExtent = 255;

/// A replace that writes air over the body's solid cells of its first two materials (in cell
/// order), in one box from its lowest cell; none when it has no solid cell there. A replace,
/// unlike a carve ball, skips the cells outside the body's bounded volume instead of failing.
std::optional<ReplaceIntent> removal_replace(const BodyRecord& body) {
    const CellBounds& b = body.cell_bounds;
    std::array<std::int64_t, 3> extent{};
    const std::array<std::int64_t, 3> lo{b.min.x, b.min.y, b.min.z};
    const std::array<std::int64_t, 3> hi{b.max.x, b.max.y, b.max.z};
    for (int a = 0; a < 3; ++a)
        extent[a] = std::clamp<std::int64_t>(hi[a] - lo[a] + 1, 1, kMaxBoxExtent);
    std::optional<quarn_voxel::MaterialId> first, second;
    for (std::int64_t z = 0; z < extent[2] && !second; ++z)
        for (std::int64_t y = 0; y < extent[1] && !second; ++y)
            for (std::int64_t x = 0; x < extent[0] && !second; ++x) {
                const auto sample = body.volume.sample({lo[0] + x, lo[1] + y, lo[2] + z});
                if (!sample || !sample->is_solid())
                    continue;
                if (!first)
                    first = sample->material;
                else if (sample->material != *first)
                    second = sample->material;
            }
    if (!first)
        return std::nullopt;
    ReplaceIntent replace;
    replace.base = b.min;
    replace.boxes.fill(ReplaceBox{0, 0, 0, static_cast<std::uint8_t>(extent[0]), static_cast<std::uint8_t>(extent[1]),
                                  static_cast<std::uint8_t>(extent[2])});
    replace.count = 1;
    replace.from_a = *first;
    replace.from_b = second.value_or(*first);
    replace.to = quarn_voxel::kAir;
    return replace;
}

} // namespace

void World::remove_fallen_bodies() {
    std::erase_if(m_fallen_removals, [&](const auto& entry) { return !m_bodies.contains(entry.first); });
    const double s = terrain_cell_size();
    const CellBounds& bounds = m_terrain.cell_bounds;
    const double floor = (static_cast<double>(bounds.min.y) - kFallMarginCells) * s;
    // Past the sides by the same margin: no terrain lies beyond the arena's cells, so a body out
    // there only falls, and would fall for a long way before it passed the floor.
    const std::array<double, 2> low{(static_cast<double>(bounds.min.x) - kFallMarginCells) * s,
                                    (static_cast<double>(bounds.min.z) - kFallMarginCells) * s};
    const std::array<double, 2> high{(static_cast<double>(bounds.max.x) + 1.0 + kFallMarginCells) * s,
                                     (static_cast<double>(bounds.max.z) + 1.0 + kFallMarginCells) * s};
    // A body that did not move cannot have left the world since it was last looked at; one
    // already found out is looked at again until it is gone.
    std::vector<EntityId> candidates = m_stepped_bodies;
    for (const auto& [entity, request] : m_fallen_removals)
        candidates.push_back(entity);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const EntityId entity : candidates) {
        const auto found = m_bodies.find(entity);
        if (found == m_bodies.end() || found->second.suspended != 0)
            continue;
        const BodyRecord& body = found->second;
        const BoundingSphere sphere = body_bounding_sphere(body);
        const double r = sphere.radius;
        const bool out = sphere.centre[1] + r < floor || sphere.centre[0] + r < low[0] ||
                         sphere.centre[2] + r < low[1] || sphere.centre[0] - r > high[0] ||
                         sphere.centre[2] - r > high[1];
        if (!out)
            continue;
        // One removal at a time: a later one only while the last is no longer waiting.
        if (const auto last = m_fallen_removals.find(entity); last != m_fallen_removals.end() && last->second) {
            const auto outcome = m_pipeline.queue().outcome(*last->second);
            if (outcome && !outcome->is_final())
                continue;
        }
        const std::optional<ReplaceIntent> replace = removal_replace(body);
        if (!replace)
            continue;
        // A body of more than two materials loses the rest on the next ticks, one request at a time.
        IntentRequest request{.impulse = std::nullopt,
                              .payload = IntentPayload{kIntentReplace, 0, *replace},
                              .request_word_a = kFallenBodyRequestWord,
                              .id = next_system_request(),
                              .target_body = entity.value(),
                              .anchor = replace->bounding_brush()};
        const quarn_core::RequestId id = request.id;
        // A full queue takes it on a later tick: the body stays a candidate until then.
        if (submit_own_intent(std::move(request)))
            m_fallen_removals.insert_or_assign(entity, id);
        else
            m_fallen_removals.try_emplace(entity, std::nullopt);
    }
}

} // namespace quarn_sim
